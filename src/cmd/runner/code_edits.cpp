/*
 * Checks proposed code edits against the local repository, writes them under a root folder and
 * runs verification afterwards. applyCodeEditsInRoot resolves the root and calls
 * validateCodeEditsAgainstLocalRepository before writing anything; that check covers path rules,
 * extension and folder checks against the repository profile, and Go syntax. It then captures file
 * contents, writes or removes each file, records the edit bases and verifies. For execution
 * intents with a deliver callback, verifyDeliveredTree runs the steps again on the tree the
 * working folder receives. Both validation and application pass each path through
 * normalizeEditPath, so the path checked is the path written.
 */
#include "cmd/runner/code_edits.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/run/client.h"
#include "cmd/run/intent.h"
#include "cmd/run/orchestration.h"
#include "cmd/run/repo_scan.h"
#include "cmd/runner/work_record.h"
#include "cmd/runtime/fs_util.h"
#include "cmd/runtime/fs_verbs.h"
#include "cmd/runtime/runtime.h"
#include "edit/gofmt.h"
#include "workspacecfg/workspacecfg.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

std::set<std::string> loweredSet(const std::vector<std::string>& items) {
  // Lower-cased and trimmed, so duplicates differing only in case or blanks collapse into one
  // entry.
  std::set<std::string> out;
  for (const std::string& item : items)
    out.insert(base::toLower(base::trimSpace(item)));
  return out;
}

bool hasDriveName(std::string_view path) {
  // True for a leading drive letter such as "C:" or "c:foo", which normalizeEditPath treats as
  // absolute.
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

bool localPathExists(const fs::path& path) {
  struct stat st {};
  // True for any existing entry, file or folder; stat follows links.
  return ::stat(path.c_str(), &st) == 0;
}

// The first element of a cleaned relative path as written ("" for a file at the top).
std::string firstElement(const std::string& path) {
  // For example "src/a/b.go" gives "src"; unlike topLevelDirectory the case is kept, so the stat
  // in folderKnown looks up the folder as the edit names it.
  const size_t slash = path.find('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The steps once more on the tree the working folder gets, when the promotion would deliver one
// other than the copy verified (the user's work kept, merged or moved): a new failure there is
// a verification failure, its report naming that work.
void verifyDeliveredTree(const base::Context& ctx, const std::vector<CodeEdit>& edits,
                         std::string_view intent, const fs::path& root, const fs::path& workspace,
                         const verificationOptions& options, codeEditApplication& out) {
  const deliveredWork delivered = options.deliver();
  // No delivered paths means there is no other tree to verify, and nothing is added.
  if (delivered.paths.empty())
    return;
  std::string named;
  for (const std::string& path : delivered.paths)
    named += (named.empty() ? "" : ", ") + base::escapeLineBreaks(path);
  const std::string notVerified = "- not verified with your kept work: " + named;
  // A cancelled run, like a second run that reports nothing, only records which kept work went
  // unverified.
  if (ctx.done()) {
    out.notVerified = notVerified;
    return;
  }
  verificationOptions again = options;
  again.ctx = ctx;
  // The second run takes the current ctx and a fresh baseline: the asTaskFoundIt files when that
  // callback is set and returns a value, otherwise none.
  again.before.clear();
  if (options.asTaskFoundIt)
    if (auto found = options.asTaskFoundIt())
      again.before = std::move(*found);
  verificationResult second = runPostApplyVerificationInRoot(intent, edits, root, workspace, again);
  if (second.report.empty()) {
    out.notVerified = notVerified;
    return;
  }
  // Trailing line feeds are dropped first, so the new section follows after exactly one blank
  // line.
  while (!out.log.empty() && out.log.back() == '\n')
    out.log.pop_back();
  out.log += "\n\nWith the user's uncommitted work the working folder keeps (" + named +
             "):" + second.report;
  // A passing second run only adds its report to the log; a failing one marks the application
  // failed and replaces out.report with its report plus the kept-work lines.
  if (!second.failed)
    return;
  out.verificationFailed = true;
  std::string kept = "\n\nThis verification ran on the tree the working folder gets, which keeps "
                     "the user's uncommitted work:\n" +
                     base::join(delivered.lines, "");
  while (!kept.empty() && kept.back() == '\n')
    kept.pop_back();
  out.log += kept;
  out.report = second.report + kept;
}

} // namespace

base::Result<std::string> normalizeEditPath(std::string_view path) {
  // Checks run in order: blank, absolute (leading slash, backslash or drive letter), then
  // backslashes become "/" before cleaning, so " src\main.go " yields "src/main.go".
  std::string trimmed = base::trimSpace(path);
  if (trimmed.empty())
    return base::fail("edit path is empty");
  if (trimmed.front() == '/' || trimmed.front() == '\\' || hasDriveName(trimmed))
    return base::fail("absolute paths are not allowed: " + trimmed);
  // The service writes Windows paths too; a backslash in a file name is never meant.
  std::string cleaned = workspacecfg::cleanPath(base::replaceAll(trimmed, "\\", "/"));
  if (cleaned == ".")
    return base::fail("invalid edit path");
  // After cleaning, a path that is ".." or begins with "../" would leave the root and is refused.
  if (cleaned == ".." || base::hasPrefix(cleaned, "../"))
    return base::fail("path traversal is not allowed: " + std::string(path));
  return cleaned;
}

std::string editPathExtension(std::string_view path) {
  // Only the last element is searched and the dot is kept: "src/App.TSX" gives ".tsx",
  // "dir.v1/Makefile" gives "", ".gitignore" gives ".gitignore".
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return "";
  return base::toLower(name.substr(dot));
}

bool isFrontendEditExtension(std::string_view extension) {
  static const std::set<std::string, std::less<>> kFrontend = {".js",  ".ts",  ".cjs",
                                                               ".jsx", ".mjs", ".tsx"};
  return kFrontend.contains(base::toLower(base::trimSpace(extension)));
}

std::string topLevelDirectory(std::string_view path) {
  // Backslashes count as separators and the name is lower-cased: "Web\index.js" gives "web", while
  // "main.go" and "/x" give "".
  std::string p = base::replaceAll(base::trimSpace(path), "\\", "/");
  size_t slash = p.find('/');
  if (slash == std::string::npos || slash == 0)
    return "";
  return base::toLower(p.substr(0, slash));
}

bool looksLikeGeneratedSourceDir(std::string_view name) {
  static const std::set<std::string, std::less<>> kGenerated = {
      "ui", "app", "src", "web", "pages", "frontend", "components"};
  return kGenerated.contains(base::toLower(base::trimSpace(name)));
}

base::Result<void> validateLocalEditContent(std::string_view path, std::string_view action,
                                            std::string_view content) {
  // Only created or updated ".go" files are checked; deletions and other extensions always pass.
  if ((action != "create" && action != "update") || editPathExtension(path) != ".go")
    return {};
  auto checked = edit::checkGoSourceFile(content, path);
  if (checked)
    return {};
  const std::string& why = checked.error().message();
  // A formatter that is missing or failed must not read as a fault of the proposed source.
  if (base::is(checked.error(), edit::ErrGoSyntax()))
    return base::fail("refusing to apply invalid Go source for " + base::goQuote(path) + ": " +
                      why);
  return base::fail("cannot check Go source for " + base::goQuote(path) + ": " + why);
}

base::Result<void> validateCodeEditsAgainstLocalRepository(const std::vector<CodeEdit>& edits,
                                                           std::string_view intent,
                                                           const fs::path& root) {
  // The profile is cached per folder for the process, so later edits of the same run are judged
  // against the tree before this batch.
  repositoryProfile profile = detectLocalRepositoryProfileIn(root.string());
  std::set<std::string> allowed = loweredSet(profile.AllowedExtensions);
  std::set<std::string> known = loweredSet(profile.KnownDirectories);

  // An execution intent whose edits are all documentation is refused before any path is checked.
  if (isExecutionIntent(intent) && localDocsOnlyEditSet(edits)) {
    return base::fail("refusing documentation-only edits for " + base::trimSpace(intent) +
                      " intent");
  }
  const bool goRepository = base::toLower(profile.Language) == "go";
  // The profile's walk stops at its cap: a folder is known when the disk holds it, and an
  // extension is allowed when the repository holds it anywhere the walk would go.
  const bool capped = profile.FileCount >= kMaxProfileFiles;
  // Known when the profile recorded no folders, lists the lower-cased top name, or the first path
  // element exists on disk as a folder.
  auto folderKnown = [&](const std::string& path, const std::string& top) {
    if (known.empty() || known.contains(top))
      return true;
    struct stat st {};
    return ::stat((root / firstElement(path)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  for (const CodeEdit& edit : edits) {
    TRY_ASSIGN(std::string path, normalizeEditPath(edit.Path));
    const std::string quoted = base::goQuote(path);
    if (runtimePathInGitFolder(root, path))
      return base::fail("refusing to apply edit " + quoted +
                        ": it is inside a .git folder; only git changes its files");
    std::string ext = editPathExtension(path);
    // Refused only when the file has an extension, the profile restricts extensions, this one is
    // not listed, and either the walk was not capped or the longer search also finds none.
    if (!ext.empty() && !allowed.empty() && !allowed.contains(ext) &&
        !(capped && repositoryHoldsExtension(root, ext))) {
      return base::fail("refusing to apply edit " + quoted + ": extension " + ext +
                        " does not match the local repository stack");
    }
    // In a Go repository frontend extensions are refused even when the profile allows them.
    if (goRepository && isFrontendEditExtension(ext))
      return base::fail("refusing to apply frontend edit " + quoted + " in a Go repository");
    std::string top = topLevelDirectory(path);
    // A hidden top folder such as ".github" must already exist in the profile or on disk.
    if (base::hasPrefix(top, ".") && !folderKnown(path, top)) {
      return base::fail("refusing to apply edit " + quoted + ": hidden top-level directory " +
                        base::goQuote(top) + " is not present in this repository");
    }
    if (!top.empty() && looksLikeGeneratedSourceDir(top) && !folderKnown(path, top)) {
      return base::fail("refusing to apply edit " + quoted + ": top-level directory " +
                        base::goQuote(top) + " is not present in this repository");
    }
    // A link in the repository must not carry a write out of it.
    TRY_ASSIGN(fs::path target, resolveRuntimePath(root, path));
    std::string action = base::toLower(base::trimSpace(edit.Action));
    // Update and delete need the resolved target to exist; create is not checked for it.
    if ((action == "update" || action == "delete") && !localPathExists(target)) {
      return base::fail("refusing to " + action + " " + quoted +
                        ": file does not exist in the local repository");
    }
    TRY(validateLocalEditContent(path, action, edit.Content));
  }
  return {};
}

base::Result<codeEditApplication>
applyCodeEditsInRoot(const base::Context& ctx, const std::vector<CodeEdit>& edits,
                     std::string_view intent, std::string_view root, const fs::path& workspace,
                     const verificationOptions& options) {
  // No edits yields an empty result before the root is resolved, so nothing is validated or
  // verified.
  if (edits.empty())
    return codeEditApplication{};
  TRY_ASSIGN(fs::path rootPath, runtimeRootPath(root));
  TRY(validateCodeEditsAgainstLocalRepository(edits, intent, rootPath));

  codeEditApplication out;
  out.log = "Applied code edits in sandbox: " + base::replaceAll(root, "\\", "/") + "\n";
  // Captured before any write; every edit path already passed normalisation during validation.
  std::vector<editedFileBefore> before = captureEditedFiles(rootPath, edits);
  // What each edit is made on, as it stands now: the promotion judges from it whether the user's
  // change was in the file the task changed.
  std::vector<editedFileBefore> madeOn;
  for (const CodeEdit& edit : edits)
    if (auto path = normalizeEditPath(edit.Path)) {
      // Files are read up to 16 MiB; a missing or unreadable file is recorded as having no
      // content.
      auto text = base::readRegularFile(rootPath / *path, size_t{16} << 20);
      madeOn.push_back({*path, text ? std::optional<std::string>(std::move(*text)) : std::nullopt});
    }
  if (options.asTaskFoundIt) {
    // What the task's commands changed goes back as well: breakage a command made counts.
    auto found = options.asTaskFoundIt();
    // A callback returning nothing drops the baseline; otherwise its files come first and each
    // captured file it lacks is appended.
    if (!found) {
      before.clear();
    } else {
      for (editedFileBefore& file : before)
        if (std::none_of(found->begin(), found->end(),
                         [&file](const editedFileBefore& f) { return f.path == file.path; }))
          found->push_back(std::move(file));
      before = std::move(*found);
    }
  }
  // Edits are written in order; an error stops the loop with earlier edits already on disk.
  for (const CodeEdit& edit : edits) {
    TRY_ASSIGN(std::string path, normalizeEditPath(edit.Path));
    TRY_ASSIGN(fs::path target, resolveRuntimePath(rootPath, path));
    std::string action = base::toLower(base::trimSpace(edit.Action));
    if (action == "create" || action == "update") {
      if (base::trimSpace(edit.Content).empty())
        return base::fail("edit " + path + " requires non-empty content");
      TRY(base::writeFile(target, edit.Content, 0644));
      out.log += "- " + action + " " + base::escapeLineBreaks(path) + "\n";
    } else if (action == "delete") {
      std::error_code ec;
      fs::remove(target, ec);
      // A file already gone is not an error; any other removal failure is.
      if (ec && ec.value() != ENOENT)
        return base::fail(runtimeOSError("remove", path, ec.value()));
      out.log += "- delete " + base::escapeLineBreaks(path) + "\n";
    } else {
      return base::fail("unknown edit action " + base::goQuote(edit.Action));
    }
  }

  // Recorded only after every write succeeded.
  noteEditBases(rootPath, madeOn);

  fs::path verifyWorkspace = workspace;
  // Without a workspace the current folder is used; if that lookup fails it stays empty.
  if (verifyWorkspace.empty()) {
    std::error_code ec;
    verifyWorkspace = fs::current_path(ec);
  }
  // The verification ends with the run that asked for it.
  verificationOptions verifying = options;
  verifying.ctx = ctx;
  verifying.before = std::move(before);
  verificationResult verified =
      runPostApplyVerificationInRoot(intent, edits, rootPath, verifyWorkspace, verifying);
  out.report = std::move(verified.report);
  out.verificationFailed = verified.failed;
  // The report follows the log after one blank line, adding a line feed first when the log lacks
  // one.
  if (!out.report.empty()) {
    if (!out.log.empty() && !out.log.ends_with('\n'))
      out.log += '\n';
    out.log += '\n';
    out.log += out.report;
  }
  // Edits no step is meant for (another intent, documentation) are judged as before.
  if (!out.verificationFailed && options.deliver && isExecutionIntent(intent) &&
      !allDocumentationEdits(edits))
    verifyDeliveredTree(ctx, edits, intent, rootPath, verifyWorkspace, options, out);
  return out;
}

} // namespace cmd
