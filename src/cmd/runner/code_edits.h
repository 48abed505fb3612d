#pragma once
// Whole-file code edits proposed by the service: checked as a set against the local repository
// (nothing is written when one is refused), written one by one beneath a root, uploaded when
// they were written straight into the workspace, and verified.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/run/records.h"
#include "cmd/runtime/verification.h"

namespace cmd {

class Client;

struct codeEditApplication {
  std::string log;
  std::string report; // "" when no verification ran
  bool verificationFailed = false;
  // "- not verified with your kept work: <paths>" when the tree the working folder gets differs
  // from the verified one and the steps could not run on it; "" otherwise.
  std::string notVerified;
};

// Applies `edits` beneath `root`, the task's sandbox copy (nothing is uploaded from it), and
// verifies them. `workspace` is the user's working folder (blank: the current one), which
// verification reads packages from. The process's working folder is never changed.
base::Result<codeEditApplication> applyCodeEditsInRoot(const base::Context& ctx,
                                                       const std::vector<CodeEdit>& edits,
                                                       std::string_view intent,
                                                       std::string_view root,
                                                       const std::filesystem::path& workspace = {},
                                                       const verificationOptions& options = {});

// The refusal of the first edit that does not fit the repository in `root` (a real path).
base::Result<void> validateCodeEditsAgainstLocalRepository(const std::vector<CodeEdit>& edits,
                                                           std::string_view intent,
                                                           const std::filesystem::path& root);

// The cleaned relative path with "/" separators ("\" counts as one too), or the refusal of an
// empty, absolute, "." or escaping path.
base::Result<std::string> normalizeEditPath(std::string_view path);

// A created or updated .go file must parse; the refusal names "path:line:col: msg".
base::Result<void> validateLocalEditContent(std::string_view path, std::string_view action,
                                            std::string_view content);

// The extension of the last path element, lower-cased ("" without a dot).
std::string editPathExtension(std::string_view path);
bool isFrontendEditExtension(std::string_view extension);
// The first element of a path with at least two, lower-cased; "" otherwise.
std::string topLevelDirectory(std::string_view path);
bool looksLikeGeneratedSourceDir(std::string_view name);

} // namespace cmd
