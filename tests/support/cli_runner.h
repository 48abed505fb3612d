#pragma once
// Runs the built quorvel executable as a child process (fork/exec, no shell) with a small,
// controlled environment and captures its exit status and output.
//
//   testsupport::TempHome home;
//   testsupport::FakeService svc;
//   testsupport::CliRunner cli(home);
//   cli.service(svc).cwd(repo.path()).input("y\n");
//   auto r = cli.run({"sync", "status"});
//   EXPECT_EQ(r.exitCode, 0) << r.err;
//
// The child's environment is PATH (from this process), HOME (the temp home), the sanitizer
// option variables when set here, and whatever env() adds. Nothing else is inherited, so
// QUORVEL_* variables of the parent never leak in.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class TempHome;
class FakeService;

struct CliResult {
  int exitCode = -1;     // exit status; -1 when killed by a signal
  int signal = 0;        // the signal that ended it, 0 when it exited
  bool timedOut = false; // killed because it ran past the time-out
  std::string out;       // standard output
  std::string err;       // standard error
};

class CliRunner {
public:
  CliRunner(); // no HOME at all
  explicit CliRunner(const TempHome& home);

  CliRunner& home(const std::filesystem::path& dir);
  CliRunner& cwd(const std::filesystem::path& dir);
  // Adds or replaces one environment variable of the child.
  CliRunner& env(std::string name, std::string value);
  // Removes a variable from the child's environment (PATH or HOME included).
  CliRunner& unsetEnv(const std::string& name);
  // QUORVEL_API_URL = svc.url()
  CliRunner& service(const FakeService& svc);
  CliRunner& input(std::string stdinText);
  CliRunner& timeout(std::chrono::milliseconds t);
  // Another program instead of quorvel (tests of the runner itself).
  CliRunner& binary(std::string path);

  // Runs the program with these arguments (argv[0] is the binary path).
  CliResult run(const std::vector<std::string>& args) const;

private:
  std::string binary_;
  std::optional<std::filesystem::path> cwd_;
  std::map<std::string, std::optional<std::string>> env_; // nullopt: removed
  std::string input_;
  std::chrono::milliseconds timeout_{30000};
};

// One-shot form of the above.
CliResult runCli(const std::vector<std::string>& args, const std::filesystem::path& home,
                 const std::filesystem::path& cwd, std::string_view stdinText = "",
                 const std::map<std::string, std::string>& extraEnv = {},
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

} // namespace testsupport
