#pragma once
// Verification after applied code edits: a few build, test or lint commands chosen by the
// repository's language (else by the edited files' extensions), run through the shell runner in
// copies so that nothing reaches the folder holding the edits, and a plain-text report.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cmd/run/records.h"

namespace cmd {

struct verificationStep {
  std::string Label;
  std::string Command; // shell runner form, starting with its "timeout=" prefix
  bool operator==(const verificationStep&) const = default;
};

struct verificationResult {
  std::string report; // "" when nothing ran; never ends with a line feed
  bool failed = false;
};

struct verificationOptions {
  // Folders put first on every step's search path (stand-in toolchains, for example).
  std::vector<std::filesystem::path> searchPathFirst;
  // Caps every step's own time-out when positive.
  std::chrono::nanoseconds maxStepTimeout{0};
  // Canceling it kills the running step (and every later one at its start).
  base::Context ctx = base::Context::background();
};

// Verifies `edits` for `intent`. `root` is the folder holding the applied edits (each step runs
// in a fresh copy of it); when empty, one copy of `workspace` is made and the steps share it.
// `workspace` is the user's working folder: every copy stands in for its node_modules folders
// with links to its installed packages, so a build that writes into an installed package writes
// into the workspace's, as it would there.
verificationResult runPostApplyVerificationInRoot(std::string_view intent,
                                                  const std::vector<CodeEdit>& edits,
                                                  const std::filesystem::path& root,
                                                  const std::filesystem::path& workspace,
                                                  const verificationOptions& options = {});

// The steps for `edits`, with file tests and the language taken in `dir`. Where `python` is on
// neither `searchPathFirst` nor the search path, the compile step runs python3.
std::vector<verificationStep>
suggestVerificationSteps(const std::vector<CodeEdit>& edits, const std::filesystem::path& dir,
                         const std::vector<std::filesystem::path>& searchPathFirst = {});
// (build command, lint command) by the lock file found first in `dir`.
std::pair<std::string, std::string>
javascriptVerificationCommands(const std::filesystem::path& dir);
bool allDocumentationEdits(const std::vector<CodeEdit>& edits);
std::string indentVerificationOutput(std::string_view text);
// The input of the follow-up run in phase "verification_failure"; "" for a blank report.
std::string buildVerificationFailureInput(std::string_view report, int64_t step, int64_t budget);

} // namespace cmd
