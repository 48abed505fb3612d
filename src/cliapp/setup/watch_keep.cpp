/*
 * Decides whether init may rewrite a workspace's watch.yaml. recordWatchDigest stores the file's
 * SHA-256 in watch.yaml.sha256 in the same folder. watchConfigIsGenerated trusts that record
 * whenever it can read it. Otherwise it rebuilds each listed language's defaults, both plain and
 * overlaid with central settings, and compares them with the parsed file.
 */
#include "cliapp/setup/watch_keep.h"

#include <system_error>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "workspacecfg/watch_file.h"

namespace cliapp {
namespace fs = std::filesystem;

namespace {

// Reads larger than 1 MiB fail, and watchConfigIsGenerated then answers false.
constexpr uintmax_t kMaxWatchFileSize = uintmax_t{1} << 20;

// Scans the raw text for the first line that starts with debounce: once trimmed, and strips one
// pair of surrounding double quotes, so debounce: "5s" gives 5s. The result is empty when no line
// matches.
std::string debounceOf(std::string_view text) {
  for (const auto& line : base::split(text, "\n")) {
    const std::string t = base::trimSpace(line);
    if (t.starts_with("debounce:")) {
      std::string v = base::trimSpace(t.substr(9));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

} // namespace

fs::path watchDigestPath(const fs::path& watchYAML) {
  return watchYAML.parent_path() / "watch.yaml.sha256";
}

base::Result<void> recordWatchDigest(const fs::path& watchYAML) {
  TRY_ASSIGN(const std::string text,
             base::readRegularFileFollowingLinks(watchYAML, kMaxWatchFileSize));
  return base::writeFile(watchDigestPath(watchYAML), base::sha256Hex(text) + "\n", 0644);
}

bool watchConfigIsGenerated(const fs::path& watchYAML,
                            const std::optional<WatchSettingsConfig>& settings,
                            std::string_view generatedPrefix) {
  auto text = base::readRegularFileFollowingLinks(watchYAML, kMaxWatchFileSize);
  // A missing file counts as generated so init may create it; any other read failure, size
  // included, counts as not generated.
  if (!text)
    return base::is(text.error(), base::ErrNotExist());
  // A readable record decides on its own, even when the text would also equal some language's
  // defaults.
  if (auto record = base::readRegularFileFollowingLinks(watchDigestPath(watchYAML), 4096))
    return base::trimSpace(*record) == base::sha256Hex(*text);

  auto parsed = workspacecfg::parseWatchYAML(*text);
  if (!parsed)
    return false;
  const std::string debounce = debounceOf(*text);
  for (const char* language :
       {"go", "rust", "python", "javascript", "typescript", "java", "ruby", "php", ""}) {
    const LanguagePatterns row = watchPatternsForLanguage(language);
    workspacecfg::WatchFileContent want;
    want.Patterns = row.patterns;
    want.Exclude = defaultWatchExcludes(generatedPrefix);
    want.Exclude.insert(want.Exclude.end(), row.extraExcludes.begin(), row.extraExcludes.end());
    // Identifiers are not compared, so a file whose repository_uuid was set later still matches.
    auto same = [&](const workspacecfg::WatchFileContent& w) {
      return parsed->Patterns == w.Patterns && parsed->Exclude == w.Exclude &&
             parsed->BatchSize == w.BatchSize && debounce == w.Debounce;
    };
    if (same(want))
      return true;
    // Same overlay as createWatchConfig: non-empty lists replace the defaults, a blank debounce
    // becomes 5s, and a batch size below 1 becomes 50.
    if (settings) {
      if (!settings->Patterns.empty())
        want.Patterns = settings->Patterns;
      if (!settings->Exclude.empty())
        want.Exclude = settings->Exclude;
      want.Debounce =
          base::trimSpace(settings->Debounce).empty() ? "5s" : base::trimSpace(settings->Debounce);
      want.BatchSize = settings->BatchSize > 0 ? settings->BatchSize : 50;
      if (same(want))
        return true;
    }
  }
  return false;
}

} // namespace cliapp
