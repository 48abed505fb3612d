#pragma once
// Verification after applied code edits: a few build, test or lint commands chosen by the
// repository's language (else by the edited files' extensions), run through the shell runner in
// copies so that nothing reaches the folder holding the edits, and a plain-text report.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cmd/run/records.h"
#include "cmd/runtime/runtime.h"

namespace cmd {

struct verificationStep {
  std::string Label;
  std::string Command; // shell runner form, starting with its "timeout=" prefix
  // The folder the command runs in, relative to the folder holding the edits ("": its top): a
  // Go module or a crate below the top runs its tool where its project file stands.
  std::string Dir = {};
  // Why the step does not run ("" when it runs): it is reported as skipped.
  std::string Skipped = {};
  // The edited files (cleaned, relative) the step checks: those of its project in its language.
  std::vector<std::string> Checks = {};
  bool operator==(const verificationStep&) const = default;
};

struct verificationResult {
  std::string report; // "" when nothing ran; never ends with a line feed
  bool failed = false;
};

// An edited file as it was before the edits: `content` is nullopt when it did not exist.
struct editedFileBefore {
  std::string path; // relative to the folder holding the edits, "/" separators
  std::optional<std::string> content;
  unsigned mode = 0644;
};

// What the owner of the folder holding the edits put there so that it holds what the working
// folder will get (the user's work a promotion keeps, merges or moves): the paths it changed, and
// the lines that name what was kept, merged or moved.
struct deliveredWork {
  std::vector<std::string> paths;
  std::vector<std::string> lines;
};

struct verificationOptions {
  // Folders put first on every step's search path (stand-in toolchains, for example).
  std::vector<std::filesystem::path> searchPathFirst;
  // Caps every step's own time-out when positive.
  std::chrono::nanoseconds maxStepTimeout{0};
  // Canceling it kills the running step (and every later one at its start).
  base::Context ctx = base::Context::background();
  // The edited files before the edits: a failing step runs once more on them, and does not
  // count against the edits when it fails there too and no worse.
  std::vector<editedFileBefore> before;
  // Asked once before the edits are applied: the files the task changed before them (its
  // commands, earlier edits), each as it was when the task began. The run without the edits puts
  // these back too, so that it runs on the project as the task found it; nullopt when that cannot
  // be had, and then a failing step counts.
  std::function<std::optional<std::vector<editedFileBefore>>()> asTaskFoundIt;
  // Files of the folder holding the edits (relative) that its owner will not deliver (a task's
  // tool output it keeps back): each step's copy is without them. Asked once, after the edits.
  std::function<std::vector<std::string>()> leaveOut;
  // Asked once the edits passed: makes the folder holding the edits the tree its owner will
  // deliver. When that changed a path, the steps run once more there, and a failure counts.
  std::function<deliveredWork()> deliver;
};

// The files `edits` are about to change beneath `root`, as they are now (call before applying).
std::vector<editedFileBefore> captureEditedFiles(const std::filesystem::path& root,
                                                 const std::vector<CodeEdit>& edits);

// Verifies `edits` for `intent`. `root` is the folder holding the applied edits (each step runs
// in a fresh copy of it); when empty, one copy of `workspace` is made and the steps share it.
// `workspace` is the user's working folder, which no step can write. Every copy stands in for the
// node_modules folders of `root` when it has its own (a task sandbox, where the task may have
// installed packages), else for the workspace's, with links to their installed packages.
verificationResult runPostApplyVerificationInRoot(std::string_view intent,
                                                  const std::vector<CodeEdit>& edits,
                                                  const std::filesystem::path& root,
                                                  const std::filesystem::path& workspace,
                                                  const verificationOptions& options = {});

// The steps for `edits`, with file tests and the language taken in `dir`. Where `python` is in
// neither `dir`'s virtualenv, `searchPathFirst` nor the search path, the compile step runs
// python3; pytest runs as the virtualenv's `python -m pytest` when it has no pytest script.
// `go test` runs in each Go module (the nearest folder holding `go.mod`) an edited path lies
// in, and cargo at the top when it holds `Cargo.toml`, else in each crate an edited `.rs` file
// lies in; with no such folder the step is skipped with the reason. Whether the top's workspace
// takes a crate in is asked of `cargo metadata` through `askCargoMetadata` (its standard output,
// nullopt when it could not answer): the caller runs it where the task's commands run, since
// cargo follows the repository's own configuration. Without one, every crate is its own.
using cargoMetadataAsker = std::function<std::optional<std::string>()>;
std::vector<verificationStep>
suggestVerificationSteps(const std::vector<CodeEdit>& edits, const std::filesystem::path& dir,
                         const std::vector<std::filesystem::path>& searchPathFirst = {},
                         const cargoMetadataAsker& askCargoMetadata = {});
// The virtualenv directly in `dir` (a folder holding pyvenv.cfg): ".venv" when there is one,
// else the first by name; "" when none.
std::string projectVirtualenv(const std::filesystem::path& dir);
// What a test step's whole output named as failed. The names are kept up to a bound; every
// failure line also counts in `lines` and `digest` (the same lines in any order give the same
// digest), so that two runs past the bound are still compared.
struct failureNames {
  std::set<std::string> kept;
  uint64_t lines = 0;
  uint64_t digest = 0;
  bool complete = true; // every name is in `kept`
  // Of `lines`, pytest's errors of a whole test module (`ERROR <file>`): no test of it ran.
  uint64_t collectionErrors = 0;
};

// The failure lines of a test step's output (pytest's `FAILED <id>`, go test's `--- FAIL: <name>`,
// cargo's `test <name> ... FAILED` under the test binary that ran it), read from the whole output
// as it streams: the shown output is cut at the output cap, and a test runner names its failures
// last. It also tells a run that found no test at all (go test's `[no test files]` for every
// package, cargo's `running 0 tests` for every binary).
class failureLines {
public:
  explicit failureLines(std::string_view label);
  void feed(std::string_view piece);
  // The names of the failed tests (and failed packages or collection errors) once the output
  // ended; nullopt for a step that is no test step.
  std::optional<failureNames> names();
  // The line that best tells why the run stopped: pytest's `Interrupted: …` line, else the
  // first line of the output that is not blank.
  std::string headline();
  // Whether the output said that there was no test to run, and named none that ran.
  bool noTests() const { return sawNoTests_ && !sawTests_ && names_.lines == 0; }
  // The error lines of the whole output (see errorLineOf), in any order.
  failureNames errorLines();
  // "typedoc: not found" when the shell said that a command the step called is not there.
  const std::string& missingTool() const { return missingTool_; }

private:
  void line(std::string_view text);
  void add(std::string name);
  std::string label_;
  std::string partial_; // the line being read, its first kMaxLine bytes
  failureNames names_;
  size_t keptBytes_ = 0;
  failureNames errors_;
  size_t errorBytes_ = 0;
  std::string missingTool_;
  std::string target_; // cargo: the test binary whose results follow
  bool sawNoTests_ = false;
  bool sawTests_ = false;
  std::string first_;
  std::string interrupted_;
};

// A step's run with what its whole output named.
struct verificationRun {
  actionExecution execution;
  std::optional<failureNames> failures; // nullopt: no test step
  std::string headline;                 // see failureLines::headline
  bool noTests = false;                 // go test or cargo test said that it found no test
  failureNames errors;                  // the output's error lines
  std::string missingTool;              // see failureLines::missingTool
};

// A line of a step's output as it is compared with the run before the edits: "" when it reports
// no error (it names none: "error", "fatal", "failed", "cannot", "not found", "problem",
// "undefined", "panic"; and it is no compiler's located message, `file:12:5: …` or
// `file(12,5): …`); else the line without what differs between two runs of the same failure: the
// copies' own folders, durations and counts.
std::string errorLineOf(std::string_view line);

// Whether the test tool of the step found no test to run: pytest by its exit status, go test
// and cargo test by saying so in a run that succeeded.
bool foundNoTests(std::string_view label, const verificationRun& run);

// How a step that failed with the edits (`after`) compares with its run without them
// (`before`). A test step that found no test in either run has nothing to judge; one that names
// no failed test in either run, or only modules pytest could not collect, could not run its
// tool; otherwise it fails no worse when no test that passed without the edits fails with them
// (and, where a package did not build, no error line is new). A step of another kind (build,
// lint, compile, cargo check) fails no worse when each error line of its output with the edits
// is among those without them; output without an error line cannot be compared, and counts.
enum class baselineVerdict { counts, noWorse, couldNotRun, noTests };
baselineVerdict compareWithBaseline(std::string_view label, const verificationRun& after,
                                    const verificationRun& before);
// (build command, lint command) by the lock file found first in `dir`.
std::pair<std::string, std::string>
javascriptVerificationCommands(const std::filesystem::path& dir);
bool allDocumentationEdits(const std::vector<CodeEdit>& edits);
std::string indentVerificationOutput(std::string_view text);
// The input of the follow-up run in phase "verification_failure"; "" for a blank report.
std::string buildVerificationFailureInput(std::string_view report, int64_t step, int64_t budget);

} // namespace cmd
