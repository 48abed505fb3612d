#pragma once
// `skills import`: one SKILL.md from a local file, a web address or a repository reference on
// the code-hosting site (owner/repo@ref:path), posted to the service's import endpoint with the
// workspace scope and the file's provenance.
//
// The code-hosting site is a setting: QUORVEL_GITHUB_HOST names its host (default github.com)
// and QUORVEL_GITHUB_RAW_HOST its raw-file host (default raw.githubusercontent.com, or a whole
// "http://127.0.0.1:8080" address for a local mirror).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"
#include "cliapp/command.h"

namespace cliapp {

// Downloads larger than this are refused.
inline constexpr size_t kMaxSkillMarkdownBytes = 1 << 20;

std::string codeHostingHost();
// The raw-file host as an address: "https://raw.githubusercontent.com" by default.
std::string rawContentBase();

struct repoImportSpec {
  std::string Owner, Repo, Ref, Path;
};
// owner/repo@ref:path, optionally after the code-hosting host and "/"; the reference and the
// path are trimmed, owner and repository kept as typed.
std::optional<repoImportSpec> splitGitHubRepoImportSpec(std::string_view text);
bool isGitHubRepoImportSpec(std::string_view text);

struct repoImportAddresses {
  std::string RawURL;  // the file on the raw-file host
  std::string WebURL;  // the file's page on the code-hosting site
  std::string Trimmed; // the reference as typed, trimmed
};
// Each part is escaped segment by segment; a "." or ".." segment is refused, since it would
// fetch from another place than the one the provenance names. A text that is no repository
// reference comes back unchanged in all three.
base::Result<repoImportAddresses> normalizeGitHubRepoImportSpec(std::string_view text);

// A URL with the scheme http or https (any letter case).
bool isHTTPURL(std::string_view text);

struct importFetchAddress {
  std::string FetchURL;  // the raw-file address for a link to a file on the site, else the text
  std::string SourceURL; // the text, trimmed
};
base::Result<importFetchAddress> normalizeSkillImportSourceURL(std::string_view text);

// One download without credentials: https only (plain http only from a loopback host), every
// redirect checked the same way and kept on its scheme, at most kMaxSkillMarkdownBytes, 30 s;
// any status but 200 fails with "status <code>: <body or status text>".
base::Result<std::string> fetchRemoteSkillMarkdown(const std::string& url);

struct resolvedSkillSource {
  std::string Markdown, SourcePath, SourceURL;
};
base::Result<resolvedSkillSource> resolveSkillImportSource(std::string_view source);

// The flags of `skills import`.
struct skillImportOptions {
  bool Review = false;
  std::string Name, Trigger, Scope, SourceURL, SourceCommit;
};

// The import request body; its keys are in sorted order.
struct skillImportRequest {
  base::JSONObject Config; // {"import":{"review_status":"under_review"}} with --review
  std::string Content;
  std::optional<bool> Enabled; // false with --review
  std::string Name;
  std::string NamespaceID;
  std::string ProjectID;
  std::string RepositoryUUID;
  std::string Scope;
  std::string SourceCommit;
  std::string SourcePath;
  std::string SourceURL;
  std::string Trigger;
};
base::record::Record describeRecord(const skillImportRequest*);

skillImportRequest buildSkillImportPayload(std::string_view root, std::string_view sourcePath,
                                           std::string_view sourceURL, std::string markdown,
                                           const skillImportOptions& opts);

base::Result<void> runSkillsImport(Command& cmd, const Args& args);

} // namespace cliapp
