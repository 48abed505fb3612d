#pragma once
// What the interruption tests look at after a program ended: the processes of a group that
// are still alive (a zombie has ended: it only waits for its parent), and a pid file that a
// shell command wrote with `echo $$`.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace signaltest {

inline int liveProcessesInGroup(pid_t pgid) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat))
      continue;
    // pid (comm) state ppid pgrp ...: comm may hold anything, so read after its last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
      continue;
    if (pgrp == pgid && state != 'Z' && state != 'X')
      ++live;
  }
  return live;
}

// The number in `file` once it is there, polling up to `limit`.
inline std::optional<pid_t> waitForPid(const std::filesystem::path& file,
                                       std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0)
      return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// A group killed with SIGKILL is gone once the kernel has delivered it: a short grace for
// that, never the command's own 30 s.
inline bool groupEndsPromptly(pid_t pgid) {
  for (int i = 0; i < 50; ++i) {
    if (liveProcessesInGroup(pgid) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

} // namespace signaltest
