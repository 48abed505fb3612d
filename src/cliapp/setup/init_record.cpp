#include "cliapp/setup/init_record.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"
#include "base/gojson.h"
#include "base/hash.h"
#include "base/text.h"
#include "cliapp/setup/init_files.h"
#include "platform/process.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

namespace {

constexpr uintmax_t kMaxGitignoreSize = uintmax_t{8} << 20;
constexpr std::string_view kRecordName = "gitignore_added.json";

fs::path recordPath(const fs::path& home, const std::string& root) {
  return workspacecfg::Dir(home, root) / std::string(kRecordName);
}

struct Record {
  std::string gitignore;
  std::vector<std::string> lines;
  bool created = false;
  bool finalNewline = true;
};

base::Result<std::optional<Record>> loadRecord(const fs::path& path) {
  auto text = base::readRegularFileFollowingLinks(path, kMaxGitignoreSize);
  if (!text) {
    if (base::is(text.error(), base::ErrNotExist()))
      return std::optional<Record>();
    return base::fail(text.error());
  }
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object())
    return base::fail("damaged record " + path.string());
  Record r;
  r.gitignore = doc.value("gitignore", "");
  r.created = doc.value("created", false);
  r.finalNewline = doc.value("final_newline", true);
  if (auto it = doc.find("lines"); it != doc.end() && it->is_array()) {
    for (const auto& l : *it) {
      if (l.is_string())
        r.lines.push_back(l.get<std::string>());
    }
  }
  return std::optional<Record>(std::move(r));
}

std::vector<std::string> trimmedLines(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text)
    return out;
  for (const auto& line : base::split(*text, "\n")) {
    std::string t = base::trimSpace(line);
    if (!t.empty())
      out.push_back(std::move(t));
  }
  return out;
}

} // namespace

std::optional<std::string> readGitignoreState(const fs::path& gitignore) {
  auto text = base::readRegularFileFollowingLinks(gitignore, kMaxGitignoreSize);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

base::Result<void> recordGitignoreAdditions(const fs::path& home, const std::string& root,
                                            const fs::path& gitignore,
                                            const std::optional<std::string>& before,
                                            const std::optional<std::string>& after) {
  const fs::path path = recordPath(home, root);
  TRY_ASSIGN(auto existing, loadRecord(path));
  Record r = existing.value_or(Record{});
  if (!existing) {
    r.gitignore = gitignore.string();
    r.created = !before.has_value();
    r.finalNewline = !before || before->empty() || before->back() == '\n';
  }
  const auto old = trimmedLines(before);
  bool added = false;
  for (const auto& line : trimmedLines(after)) {
    if (std::find(old.begin(), old.end(), line) != old.end() ||
        std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end())
      continue;
    r.lines.push_back(line);
    added = true;
  }
  if (existing && !added)
    return {};
  nlohmann::ordered_json doc = {{"gitignore", r.gitignore},
                                {"created", r.created},
                                {"final_newline", r.finalNewline},
                                {"lines", r.lines}};
  return base::writeFile(path, base::gojson::marshalIndent(doc) + "\n", 0644);
}

base::Result<std::optional<int>> removeRecordedGitignoreLines(const fs::path& home,
                                                              const std::string& root) {
  const fs::path path = recordPath(home, root);
  TRY_ASSIGN(auto record, loadRecord(path));
  if (!record)
    return std::optional<int>();
  const fs::path gitignore = record->gitignore;
  int removed = 0;
  if (auto text = readGitignoreState(gitignore)) {
    std::vector<std::string> lines = base::split(*text, "\n");
    for (const auto& wanted : record->lines) {
      // The last occurrence: init appended its lines after the user's.
      for (size_t i = lines.size(); i-- > 0;) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        if (line == wanted) {
          lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
          ++removed;
          break;
        }
      }
    }
    if (removed > 0) {
      std::string result = base::join(lines, "\n");
      if (!record->finalNewline && result.ends_with('\n') && !text->empty())
        result.pop_back();
      if (record->created && base::trimSpace(result).empty()) {
        std::error_code ec;
        fs::remove(gitignore, ec);
        if (ec)
          return base::fail(base::pathError("remove", gitignore, ec.value()));
      } else {
        TRY_ASSIGN(const auto at, initWritePath(gitignore.parent_path(), ".gitignore", nullptr));
        if (at)
          TRY(base::writeFile(*at, result, 0644));
      }
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
  return std::optional<int>(removed);
}

std::vector<std::pair<std::string, std::string>> modifiedTrackedFiles(const fs::path& top) {
  std::vector<std::pair<std::string, std::string>> out;
  platform::ProcessOptions options;
  options.dir = top;
  options.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
  options.timeout = std::chrono::seconds(30);
  options.outputLimit = size_t{16} << 20;
  auto r = platform::runProcess({"git", "diff", "--name-only", "--no-renames", "-z"}, options);
  if (!r || !r->success() || r->outLonger)
    return out;
  for (const auto& rel : base::split(r->out, std::string_view("\0", 1))) {
    if (rel.empty())
      continue;
    auto digest = base::sha256FileHex(top / rel);
    out.emplace_back(rel, digest.value_or(""));
  }
  return out;
}

std::vector<std::string>
changedSince(const std::vector<std::pair<std::string, std::string>>& before,
             const std::vector<std::pair<std::string, std::string>>& after) {
  std::vector<std::string> changed;
  for (const auto& [rel, digest] : after) {
    auto it =
        std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.first == rel; });
    if (it == before.end() || it->second != digest)
      changed.push_back(rel);
  }
  return changed;
}

} // namespace cliapp
