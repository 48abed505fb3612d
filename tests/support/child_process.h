#pragma once
// Starting a program as a child of a test: fork/exec without a shell, exactly the environment
// given, standard input, output and error on pipes, and a process group of its own so a
// time-out can end the program together with whatever it started. CliRunner (one run,
// output collected) and the MCP tests' ServerProcess (a long-running server driven over its
// pipes) are both built on it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// PATH (a default when this process has none) and the sanitizer option variables of this
// process, ASAN_OPTIONS as childAsanOptions gives it: what every child gets before the
// variables a test chooses. Nothing else is inherited, so QUORVEL_* variables of the test
// process never leak in.
std::map<std::string, std::string> inheritedChildEnv();

// The AddressSanitizer options of the programs a test starts (the sanitized program among
// them); nullopt when there are none. The end-to-end cases start the program thousands of
// times, and its leak check at exit costs about three quarters of a start (it scans the
// sanitized binary's writable data). So the suite's ordinary shards set
// QUORVEL_TEST_CHILD_LEAKS=0 and start it with the leak check off; the leak shards
// (scripts/leak_shard.sh) run the end-to-end tables with it on and have every sanitizer
// report of a child written below QUORVEL_TEST_LEAK_LOG, where the shard looks for them.
// The test process's own options, its leak check included, are never changed.
std::optional<std::string> childAsanOptions();

struct ChildPipes {
  pid_t pid = -1;
  int in = -1;  // the child's standard input (write end)
  int out = -1; // its standard output (read end)
  int err = -1; // its standard error (read end)
};

// Starts argv[0] (looked up in the PATH of `env` when it holds no "/") with `env` as its
// whole environment, in `cwd` when given. The descriptors are the caller's to close. Throws
// std::runtime_error when the pipes or the fork fail; a program that cannot be started ends
// with status 127 and a line on its standard error. Writing to a child that stopped reading
// gives EPIPE here instead of killing the test.
ChildPipes spawnChild(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Waits until the child ends or the deadline passes; its wait status, or nullopt at the
// deadline (the child is then still there).
std::optional<int> waitChild(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Runs a checker (a compiler or parser given a file) to its end with the inherited environment
// and no input: "" when it exits 0, else its standard error (or a note of how it ended).
std::string checkerComplaint(const std::vector<std::string>& argv);

// The pid (in this process's numbering) of a live process whose first argument is `name`
// (`exec -a <name> ...` in bash), polling up to `patience`. A command run in a PID namespace
// of its own knows only its pid inside it.
std::optional<pid_t> processNamed(std::string_view name, std::chrono::milliseconds patience);
// The process group of that process.
std::optional<pid_t> groupOfProcessNamed(std::string_view name, std::chrono::milliseconds patience);

// Whether a live process of the group is left; a zombie (ended, not yet reaped by whoever
// inherited it) does not count.
bool processGroupAlive(pid_t group);

// Waits, up to `patience`, for the group to have no live process left; whether it has none.
bool processGroupGone(pid_t group, std::chrono::milliseconds patience = std::chrono::seconds(2));

// The same for many groups, one look at /proc each time: the groups with a live process, and
// whether none is left within `patience`.
std::vector<pid_t> liveProcessGroups(const std::vector<pid_t>& groups);
bool processGroupsGone(const std::vector<pid_t>& groups,
                       std::chrono::milliseconds patience = std::chrono::seconds(2));

} // namespace testsupport
