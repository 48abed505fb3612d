/*
 * Writes and maintains the watch.yaml that init creates for a workspace. watchPatternsForLanguages
 * merges the per-language rows of watchPatternsForLanguage. createWatchConfig adds
 * defaultWatchExcludes and the row's extra excludes, lets central settings from
 * fetchRepositoryWatchSettings replace lists and fill in debounce and batch size, and renders the
 * whole file. updateRepositoryUUIDInWatchConfig later changes one line and renews the digest
 * record when the file still matched it, so watchConfigIsGenerated keeps treating the file as
 * init's. That check rebuilds contents with the same overlay rules, so the two must change
 * together.
 */
#include "cliapp/setup/watch_settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/url.h"
#include "cliapp/setup/project_resolution.h"
#include "cliapp/setup/watch_keep.h"
#include "cliapp/skills/skills_files.h"
#include "platform/http_client.h"
#include "quorvel/answer_shape.h"
#include "workspacecfg/watch_file.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {

namespace {

// Envelope of the service answer; fetchRepositoryWatchSettings returns its one member as decoded.
struct watchSettingsResponse {
  std::optional<WatchSettingsConfig> WatchSettings;
};
base::record::Record describeRecord(const watchSettingsResponse*) {
  return {"cliapp.watchSettingsResponse",
          {base::record::field("watch_settings", &watchSettingsResponse::WatchSettings)}};
}

} // namespace

// Maps the service's snake_case keys onto the struct's fields.
base::record::Record describeRecord(const WatchSettingsConfig*) {
  using base::record::field;
  return {"cliapp.WatchSettingsConfig",
          {field("patterns", &WatchSettingsConfig::Patterns),
           field("exclude", &WatchSettingsConfig::Exclude),
           field("debounce", &WatchSettingsConfig::Debounce),
           field("batch_size", &WatchSettingsConfig::BatchSize, base::record::goType("int"))}};
}

// Fixed entries come first, then each legacy qodo file under prefix, then opencode.json. The order
// matters because watchConfigIsGenerated compares excludes as ordered vectors. For example, prefix
// sub/ turns agents/<name>.toml into sub/agents/<name>.toml.
std::vector<std::string> defaultWatchExcludes(std::string_view prefix) {
  std::vector<std::string> excludes = {
      "**/node_modules/**", "**/vendor/**", "**/.git/**",       "**/dist/**",
      "**/build/**",        "**/*.min.js",  "**/*.generated.*", ".quorvel/**",
      ".agents/**",         ".claude/**",   ".gemini/**",       ".cursor/**",
      ".cline/**",          ".clinerules/", ".roo/**",          ".rivez/**",
      ".kimi/**",           ".kimirc",      ".kiro/**",         ".windsurf/**",
      ".factory/**",        ".continue/**", ".augment/**",      ".amp/**",
      ".devin/**",          ".goose/**",    ".goosehints",      ".opencode/**",
      ".mcp.json",          "mcp.json",     ".vscode/mcp.json", ".github/copilot-instructions.md",
      ".github/skills/**",  "QUORVEL.md",   "AGENTS.md",        "CLAUDE.md",
      "GEMINI.md",          "agent.toml",
  };
  for (const auto& file : qodoAgentFiles())
    excludes.push_back(std::string(prefix) + file);
  excludes.push_back("opencode.json");
  return excludes;
}

// javascript and typescript share a row. Any other name, empty included, gets the generic row,
// which matches every file whose name contains a dot.
LanguagePatterns watchPatternsForLanguage(std::string_view language) {
  if (language == "go")
    return {{"**/*.go", "**/*.proto", "**/*.md", "go.mod", "go.sum"}, {"**/test-fixtures/**"}};
  if (language == "rust")
    return {{"**/*.rs", "**/*.md", "Cargo.toml", "Cargo.lock"}, {"**/target/**"}};
  if (language == "python")
    return {{"**/*.py", "**/*.md", "requirements*.txt", "pyproject.toml"},
            {"**/__pycache__/**", "**/.venv/**", "**/venv/**"}};
  if (language == "javascript" || language == "typescript")
    return {{"**/*.js", "**/*.ts", "**/*.jsx", "**/*.tsx", "**/*.json", "**/*.md"},
            {"**/.cache/**", "**/coverage/**"}};
  if (language == "c")
    return {{"**/*.c", "**/*.h", "**/*.cc", "**/*.cpp", "**/*.cxx", "**/*.hpp", "**/*.hh",
             "**/*.md", "CMakeLists.txt", "meson.build", "Makefile"},
            {}};
  return {{"**/*.md", "**/*.*"}, {}};
}

LanguagePatterns watchPatternsForLanguages(const std::vector<std::string>& languages) {
  if (languages.empty())
    return watchPatternsForLanguage("unknown");
  LanguagePatterns out;
  auto add = [](std::vector<std::string>& list, const std::vector<std::string>& more) {
    for (const auto& p : more)
      if (std::find(list.begin(), list.end(), p) == list.end())
        list.push_back(p);
  };
  for (const auto& language : languages) {
    LanguagePatterns row = watchPatternsForLanguage(language);
    add(out.patterns, row.patterns);
    add(out.extraExcludes, row.extraExcludes);
  }
  return out;
}

base::Result<void> createWatchConfig(const std::filesystem::path& path,
                                     const std::optional<WatchSettingsConfig>& settings,
                                     std::string_view projectUUID, std::string_view namespaceUUID,
                                     std::string_view repositoryUUID,
                                     const ProjectAnalysis& analysis,
                                     std::string_view generatedPrefix) {
  // Checked before anything is built, so bad identifiers leave any existing file untouched.
  if (!isUUID(projectUUID) || !isUUID(namespaceUUID))
    return base::fail("project_uuid and namespace_uuid must be UUIDs");

  // Languages wins when non-empty; otherwise the single Language is used, which may be empty and
  // then selects the generic row.
  LanguagePatterns lang = watchPatternsForLanguages(
      analysis.Languages.empty() ? std::vector<std::string>{analysis.Language}
                                 : analysis.Languages);
  workspacecfg::WatchFileContent content;
  content.ProjectUUID = std::string(projectUUID);
  content.NamespaceUUID = std::string(namespaceUUID);
  // Only the repository id is trimmed; the other two have already passed isUUID.
  content.RepositoryUUID = base::trimSpace(repositoryUUID);
  content.Patterns = lang.patterns;
  content.Exclude = defaultWatchExcludes(generatedPrefix);
  content.Exclude.insert(content.Exclude.end(), lang.extraExcludes.begin(),
                         lang.extraExcludes.end());
  // Central lists replace the defaults rather than extend them; without settings, Debounce and
  // BatchSize keep WatchFileContent's own values.
  if (settings) {
    if (!settings->Patterns.empty())
      content.Patterns = settings->Patterns;
    if (!settings->Exclude.empty())
      content.Exclude = settings->Exclude;
    content.Debounce = base::trimSpace(settings->Debounce);
    if (content.Debounce.empty())
      content.Debounce = "5s";
    content.BatchSize = settings->BatchSize > 0 ? settings->BatchSize : 50;
  }
  // No digest is written here; recordWatchDigest is a separate call.
  return base::writeFile(path, workspacecfg::renderWatchYAML(content), 0644);
}

base::Result<std::optional<WatchSettingsConfig>>
fetchRepositoryWatchSettings(std::string_view apiURL, std::string_view apiKey,
                             std::string_view repositoryUUID) {
  // Transport failures, any status other than 200 and a non-JSON answer are all errors. The id is
  // path-escaped so it stays a single segment of the URL.
  platform::HttpRequest req;
  req.method = "GET";
  req.url =
      fmt::format("{}/v1/repositories/{}/watch-settings", apiURL, base::pathEscape(repositoryUUID));
  req.headers.emplace_back("X-API-Key", std::string(apiKey));
  req.timeout = kWatchSettingsTimeout;
  TRY_ASSIGN(auto resp, platform::send(base::Context::background(), req));
  if (resp.status != 200)
    return base::fail(fmt::format("status {}", resp.status));
  // JSON without settings is an answer without settings; a page or an empty body is none.
  if (auto wrong = quorvel::answerNotJSON(apiURL, quorvel::pathUnder(apiURL, req.url),
                                          quorvel::contentTypeOf(resp), resp.body))
    return base::fail(*wrong);
  TRY_ASSIGN(auto answer, base::record::decode<watchSettingsResponse>(resp.body));
  return std::move(answer.WatchSettings);
}

// The file is located through WatchPath for root under the home folder and must already exist. An
// empty id writes an empty value.
base::Result<void> updateRepositoryUUIDInWatchConfig(std::string_view root,
                                                     std::string_view repositoryUUID) {
  TRY_ASSIGN(auto home, base::homeDir());
  const auto path = workspacecfg::WatchPath(home, root);
  TRY_ASSIGN_WRAP(std::string text, "failed to read watch.yaml",
                  base::readRegularFileFollowingLinks(path));
  // A UUID stays as it is; anything else is quoted so it cannot change the file's structure.
  std::string value = repositoryUUID.empty() ? "" : workspacecfg::watchScalar(repositoryUUID);
  // The file init wrote stays init's after its identifier is set.
  const auto digest = base::readRegularFileFollowingLinks(watchDigestPath(path), 4096);
  // Compared before the write, because the rewritten text no longer matches the old digest;
  // afterwards the record is renewed only for a file that was init's.
  const bool generated = digest && base::trimSpace(*digest) == base::sha256Hex(text);
  TRY(base::writeFile(path, workspacecfg::setRepositoryUUIDLine(text, value), 0644));
  if (generated)
    return recordWatchDigest(path);
  return {};
}

} // namespace cliapp
