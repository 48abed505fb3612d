#include "mcpserver/sync_files.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/secret_files.h"
#include "base/text.h"
#include "mcpserver/namespace_scope.h"
#include "quorvel/knowledge_sync.h"
#include "workspacecfg/workspacecfg.h"

namespace mcpserver {

namespace {

std::string outsideRoot(std::string_view sourcePath) {
  return "source_path " + base::goQuote(base::trimSpace(sourcePath)) +
         " is outside the namespace root";
}

std::string holdsSecrets(std::string_view sourcePath) {
  return "source_path " + base::goQuote(base::trimSpace(sourcePath)) +
         " names a file that may hold secrets; such files are never uploaded";
}

// `path` relative to `root`, both cleaned and absolute; nullopt when it leaves the root.
bool escapesRoot(const std::string& root, const std::string& path) {
  if (root == "/")
    return false;
  if (path == root)
    return false;
  return !base::hasPrefix(path, root + "/");
}

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real)
    return std::nullopt;
  return std::string(real.get());
}

// A cleaned absolute path with its links resolved as far as it exists: the deepest existing
// ancestor resolved, the missing rest appended as written.
std::string resolveLinks(const std::string& path) {
  std::string head = path;
  std::string tail;
  while (true) {
    if (auto real = realPath(head)) {
      if (tail.empty())
        return *real;
      return (*real == "/" ? std::string() : *real) + tail;
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/")
      return path;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

} // namespace

base::Result<std::string> resolveNamespacePath(std::string_view sourcePathArg) {
  const std::string sourcePath = base::trimSpace(sourcePathArg);
  if (sourcePath.empty())
    return base::fail("source_path is required");
  TRY_ASSIGN(const std::string root, resolveNamespaceDir());

  // Both sides are compared with their links resolved, the way the root itself was found: an
  // absolute path written through a linked form of the root is inside, while a link inside the
  // repository that leads out is not.
  const std::string cleanRoot = workspacecfg::cleanPath(root);
  const std::string abs = sourcePath.starts_with('/')
                              ? workspacecfg::cleanPath(sourcePath)
                              : workspacecfg::cleanPath(cleanRoot + "/" + sourcePath);
  const std::string real = resolveLinks(abs);
  if (escapesRoot(realPath(cleanRoot).value_or(cleanRoot), real))
    return base::fail(outsideRoot(sourcePath));
  return real;
}

base::Result<std::string> readSyncContent(std::string_view sourcePath,
                                          std::optional<int64_t> firstLine,
                                          std::optional<int64_t> lastLine, lineRange* checked) {
  TRY_ASSIGN(const std::string path, resolveNamespacePath(sourcePath));
  if (base::mayHoldSecrets(path)) // a link by another name leads to such a file
    return base::fail(holdsSecrets(sourcePath));
  // Bounded like sync's uploads: a huge file or a named pipe costs nothing.
  TRY_ASSIGN_WRAP(std::string data, "failed to read " + base::goQuote(sourcePath),
                  base::readRegularFile(path, quorvel::kMaxUploadFileSize));
  if (!firstLine && !lastLine)
    return data;

  // Every line feed starts a line; a final one gives a last, empty line.
  const auto count = static_cast<int64_t>(std::count(data.begin(), data.end(), '\n')) + 1;
  int64_t first = firstLine.value_or(1);
  int64_t last = lastLine.value_or(count);
  if (first < 1)
    return base::fail("source_line_start must be >= 1");
  if (last < first)
    return base::fail("source_line_end must be >= source_line_start");
  if (first > count)
    return base::fail(fmt::format("source_line_start {} is beyond file length {}", first, count));
  if (last > count)
    last = count;
  if (checked)
    *checked = lineRange{first, last};
  return data;
}

base::Result<quorvel::List<quorvel::File>> buildSyncFiles(const Args& args,
                                                          std::vector<std::string>* notes) {
  auto it = args.find("files");
  if (it == args.end() || !it->is_array() || it->empty())
    return base::fail("files is required and must be a non-empty array");

  quorvel::List<quorvel::File> files;
  for (const auto& item : *it) {
    if (!item.is_object())
      continue;
    std::string sourcePath = base::trimSpace(getStringArg(item, "source_path"));
    if (sourcePath.empty())
      continue;
    if (base::mayHoldSecrets(sourcePath))
      return base::fail(holdsSecrets(sourcePath));
    quorvel::File f;
    f.SourcePath = sourcePath;
    if (hasStringArg(item, "content")) {
      f.Content = getStringArg(item, "content");
    } else {
      auto line = [&](std::string_view key) -> std::optional<int64_t> {
        auto v = item.find(key);
        if (v == item.end() || !v->is_number())
          return std::nullopt;
        return wholeNumber(v->get<double>());
      };
      const auto first = line("source_line_start");
      const auto last = line("source_line_end");
      lineRange range;
      TRY_ASSIGN(f.Content, readSyncContent(sourcePath, first, last, &range));
      if ((first || last) && notes)
        notes->push_back(fmt::format("{}: lines {}-{} widened to the whole file", sourcePath,
                                     range.first, range.last));
    }
    files.push_back(std::move(f));
  }
  if (files.empty())
    return base::fail("files must contain at least one valid item");
  return files;
}

std::vector<std::string> fileSourcePaths(const quorvel::List<quorvel::File>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files)
    out.push_back(f.SourcePath);
  return out;
}

} // namespace mcpserver
