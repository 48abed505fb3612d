/*
 * Builds the plain-text preview of proposed code edits that the user approves. The first
 * kPreviewedEdits edits each get a block from buildSingleCodeEditPreview, and the rest are listed
 * one line each. A delete shows the file as it stands, an update shows a diff against it, and any
 * other action shows the proposed content. Current content comes from readEditTarget, which reads
 * only a regular file resolved beneath the root.
 */
#include "cmd/runner/edit_preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/runner/code_edits.h"
#include "cmd/runtime/preview.h"
#include "cmd/runtime/runtime.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

// Trims, then upper-cases ASCII letters only, so " update" becomes "UPDATE" and any other byte
// passes through unchanged.
std::string upperAction(std::string_view action) {
  std::string out = base::trimSpace(action);
  for (char& c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The file an edit concerns, read beneath the root without following a link out of it.
base::Result<std::string> readEditTarget(std::string_view root, std::string_view cleaned) {
  TRY_ASSIGN(fs::path rootPath, runtimeRootPath(root));
  TRY_ASSIGN(fs::path target, resolveRuntimePath(rootPath, cleaned));
  // Only a regular file is read: a named pipe or a device an approved action left there would
  // otherwise hold the preview forever. The open itself never waits for a writer.
  const std::string shown(cleaned);
  // O_NONBLOCK keeps the open of a pipe that has no writer from waiting, and the fstat check below
  // then refuses it.
  const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return base::fail(base::pathError("open", shown, errno));
  // Closes the descriptor on every return below, whether it succeeds or fails.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeOnReturn{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return base::fail(base::pathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode))
    return base::fail(base::Error("read " + shown + ": not a regular file"));
  std::string content;
  char buf[65536];
  // Reads in 64 KiB chunks until end of file, and retries a read interrupted by a signal instead
  // of reporting it.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return base::fail(base::pathError("read", shown, errno));
    if (n == 0)
      return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

// "- ACTION path" of an edit that gets no preview block.
std::string listedEdit(const CodeEdit& edit) {
  // When the path cannot be cleaned, the raw path is used, escaped, so that even a bad path is
  // still named.
  auto cleaned = normalizeEditPath(edit.Path);
  return "- " + upperAction(edit.Action) + " " +
         base::escapeLineBreaks(cleaned ? *cleaned : edit.Path);
}

} // namespace

std::string buildSingleCodeEditPreview(std::string_view root, std::string_view path,
                                       std::string_view action, std::string_view content) {
  auto cleaned = normalizeEditPath(path);
  // A path that cannot be cleaned gets no content, only the raw path and the refusal's message.
  if (!cleaned) {
    return upperAction(action) + " " + base::escapeLineBreaks(path) +
           "\n[path error: " + cleaned.error().message() + "]";
  }
  std::string heading = upperAction(action) + " " + base::escapeLineBreaks(*cleaned);
  // The action is matched after trimming and lower-casing, so "Delete" and " DELETE " both count
  // as a delete.
  std::string verb = base::toLower(base::trimSpace(action));
  if (verb == "delete") {
    auto current = readEditTarget(root, *cleaned);
    if (!current)
      return heading + "\n[current content unavailable: " + current.error().message() + "]";
    return heading + "\n" + buildRuntimePreview(*current, kEditPreviewLines);
  }
  if (verb == "update") {
    auto current = readEditTarget(root, *cleaned);
    // When the current file cannot be read, `before` stays empty and the diff is built with no
    // prior content instead of failing.
    std::optional<std::string> before;
    if (current)
      before = std::move(*current);
    previewWithRange p = buildRuntimePreviewWithDiff(before, content, kEditPreviewLines);
    if (!p.range.empty())
      heading += " (changed lines " + p.range + ")";
    return heading + "\n" + p.preview;
  }
  return heading + "\n" + buildRuntimePreview(content, kEditPreviewLines);
}

std::string buildCodeEditApprovalPreview(std::string_view root,
                                         const std::vector<CodeEdit>& edits) {
  std::vector<std::string> entries;
  // With five edits, edits 0 to 2 get blocks, and a last entry reads "...and 2 more edit(s)"
  // followed by the two listed edits.
  for (size_t i = 0; i < edits.size() && i < kPreviewedEdits; ++i) {
    entries.push_back(
        buildSingleCodeEditPreview(root, edits[i].Path, edits[i].Action, edits[i].Content));
  }
  if (edits.size() > kPreviewedEdits) {
    std::string more = "...and " + std::to_string(edits.size() - kPreviewedEdits) + " more edit(s)";
    for (size_t i = kPreviewedEdits; i < edits.size(); ++i)
      more += "\n" + listedEdit(edits[i]);
    entries.push_back(std::move(more));
  }
  // Blocks are separated by a blank line, and an empty edit list yields "".
  return base::trimSpace(base::join(entries, "\n\n"));
}

} // namespace cmd
