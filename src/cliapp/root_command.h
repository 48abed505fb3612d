#pragma once
// The root of the command tree, the build information and the entry points that run the tree.
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::cli {
class Command;
}

namespace cliapp {

// The root command `quorvel` with every command registered, the framework's `help` included.
// Built on first use (the program entry reads its command words); afterwards only read.
platform::cli::Command& RootCommand();

// Stores version, commit and build date ("dev", "unknown" and "unknown" in place of empty
// ones) and gives the root its --version/-v output "quorvel <version>".
void SetBuildInfo(std::string_view version, std::string_view commit, std::string_view date);
const std::string& buildVersion();
const std::string& buildCommit();
const std::string& buildDate();

// "quorvel <version> (commit: <commit>, built: <date>)"
std::string BuildVersionString();

// True exactly when the build set the chat switch to "true".
bool IsChatDisabled();

// Runs the root with the process's arguments (argv[0] is the program and is skipped).
base::Result<void> Execute(int argc, const char* const argv[]);
// Runs the root with these arguments instead; output goes to the given streams. The returned
// error has already been printed (with the usage) on `err`.
base::Result<void> ExecuteWithArgs(const std::vector<std::string>& args);
base::Result<void> ExecuteWithArgs(const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err);

// Where init and sync read the answers to their questions: standard input.
extern std::istream* promptInput;

} // namespace cliapp
