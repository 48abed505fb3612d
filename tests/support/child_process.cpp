#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testsupport {

namespace {

const char* const kPassThrough[] = {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                    "TSAN_OPTIONS"};

std::string findInPath(const std::string& prog, const std::string& pathVar) {
  if (prog.find('/') != std::string::npos)
    return prog;
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos)
      end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    std::string cand = (dir.empty() ? "." : dir) + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0)
      return cand;
    start = end + 1;
  }
  return prog;
}

void ignoreSigpipeOnce() {
  static const bool done = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)done;
}

[[noreturn]] void childFails(std::string_view msg) {
  (void)!::write(2, msg.data(), msg.size());
  ::_exit(127);
}

} // namespace

std::optional<std::string> childAsanOptions() {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given ? given : "";
  // A later setting of a flag overrides an earlier one.
  auto add = [&](const std::string& flag) {
    if (!options.empty())
      options += ':';
    options += flag;
  };
  const char* leaks = std::getenv("QUORVEL_TEST_CHILD_LEAKS");
  const char* log = std::getenv("QUORVEL_TEST_LEAK_LOG");
  if (leaks && std::string_view(leaks) == "0")
    add("detect_leaks=0");
  else if (log && *log)
    add("detect_leaks=1:log_path=" + std::string(log) + "/report");
  if (options.empty())
    return std::nullopt;
  return options;
}

std::map<std::string, std::string> inheritedChildEnv() {
  std::map<std::string, std::string> env;
  for (const char* name : kPassThrough) {
    if (const char* v = std::getenv(name))
      env[name] = v;
  }
  if (auto asan = childAsanOptions())
    env["ASAN_OPTIONS"] = *asan;
  if (!env.count("PATH"))
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

ChildPipes spawnChild(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env,
                      const std::optional<std::filesystem::path>& cwd) {
  ignoreSigpipeOnce();
  if (args.empty())
    throw std::invalid_argument("spawnChild: no program");

  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> envStrings;
  std::string pathVar;
  for (const auto& [k, v] : env) {
    envStrings.push_back(k + "=" + v);
    if (k == "PATH")
      pathVar = v;
  }
  const std::string prog = findInPath(args[0], pathVar);
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv, envp;
  for (auto& s : argStrings)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string dir = cwd ? cwd->string() : std::string();

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }

  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &sa, nullptr);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0)
      childFails("child process: chdir failed\n");
    ::execve(prog.c_str(), argv.data(), envp.data());
    childFails("child process: exec failed\n");
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

std::optional<int> waitChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid)
      return status;
    if (w < 0 && errno != EINTR)
      return status; // not our child (any more): nothing to wait for
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    ::usleep(2000);
  }
}

std::string checkerComplaint(const std::vector<std::string>& argv) {
  ChildPipes child = spawnChild(argv, inheritedChildEnv());
  ::close(child.in);
  ::close(child.out);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(child.err, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    err.append(buf, static_cast<size_t>(n));
  }
  ::close(child.err);
  auto status = waitChild(child.pid, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (!status) {
    ::kill(child.pid, SIGKILL);
    waitChild(child.pid, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    return argv[0] + " did not finish";
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
    return "";
  return err.empty() ? argv[0] + " failed" : err;
}

std::vector<pid_t> liveProcessGroups(const std::vector<pid_t>& groups) {
  std::vector<pid_t> live;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat))
      continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    if (rest >> state >> parent >> pgrp && state != 'Z' &&
        std::find(groups.begin(), groups.end(), pgrp) != groups.end() &&
        std::find(live.begin(), live.end(), pgrp) == live.end())
      live.push_back(pgrp);
  }
  return live;
}

bool processGroupAlive(pid_t group) {
  return !liveProcessGroups({group}).empty();
}

bool processGroupsGone(const std::vector<pid_t>& groups, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!liveProcessGroups(groups).empty()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool processGroupGone(pid_t group, std::chrono::milliseconds patience) {
  return processGroupsGone({group}, patience);
}

std::optional<pid_t> processNamed(std::string_view name, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
        continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      std::string first;
      if (!std::getline(cmdline, first, '\0') || first != name)
        continue;
      std::ifstream statFile(entry.path() / "stat");
      std::string stat;
      std::getline(statFile, stat);
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
        return static_cast<pid_t>(std::atol(pid.c_str()));
    }
    if (std::chrono::steady_clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<pid_t> groupOfProcessNamed(std::string_view name,
                                         std::chrono::milliseconds patience) {
  auto pid = processNamed(name, patience);
  if (!pid)
    return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(*pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  char state = 0;
  long ppid = 0, pgrp = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
    return std::nullopt;
  return static_cast<pid_t>(pgrp);
}

} // namespace testsupport
