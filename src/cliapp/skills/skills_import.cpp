/*
 * Turns a skill source given on the command line into markdown text and posts it, with the
 * workspace scope and its provenance, to the service's import endpoint. resolveSkillImportSource
 * picks the route. An existing non-directory file is read by readLocalSkill. An
 * owner/repo@ref:path reference or an http(s) link becomes a raw-file address that
 * fetchRemoteSkillMarkdown downloads, following redirects itself so each hop can be checked.
 * Anything else is tried as a local file. buildSkillImportPayload then merges the text, the scope
 * read from the working folder and the flags into a skillImportRequest, which runSkillsImport
 * prints on a dry run or sends, checking the answer before it reports success.
 */
#include "cliapp/skills/skills_import.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "auth/config.h"
#include "base/files.h"
#include "base/gojson.h"
#include "base/secret_files.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/url.h"
#include "cliapp/api_url.h"
#include "cliapp/command_flags.h"
#include "cliapp/service_get.h"
#include "cliapp/skills/skills_review.h"
#include "cliapp/skills/skills_targets.h"
#include "platform/http_client.h"
#include "platform/net_address.h"
#include "quorvel/answer_shape.h"
#include "quorvel/knowledge_sync.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

using base::record::field;
using base::record::omitempty;

// Maps each request member to its JSON key. Config, enabled, name, scope, source_commit,
// source_url and trigger carry the omitempty mark. Content, namespace_id, project_id,
// repository_uuid and source_path carry no such mark.
base::record::Record describeRecord(const skillImportRequest*) {
  using R = skillImportRequest;
  return {"",
          {field("config", &R::Config, omitempty), field("content", &R::Content),
           field("enabled", &R::Enabled, omitempty), field("name", &R::Name, omitempty),
           field("namespace_id", &R::NamespaceID), field("project_id", &R::ProjectID),
           field("repository_uuid", &R::RepositoryUUID), field("scope", &R::Scope, omitempty),
           field("source_commit", &R::SourceCommit, omitempty),
           field("source_path", &R::SourcePath), field("source_url", &R::SourceURL, omitempty),
           field("trigger", &R::Trigger, omitempty)}};
}

namespace {

// The import answer; only the name is shown.
struct importedSkill {
  // Only Name is printed; ID and Trigger are declared so the answer's id and trigger keys have
  // members to land in.
  std::string ID, Name, Trigger;
};
base::record::Record describeRecord(const importedSkill*) {
  return {"cliapp.importedSkill",
          {field("id", &importedSkill::ID, omitempty),
           field("name", &importedSkill::Name, omitempty),
           field("trigger", &importedSkill::Trigger, omitempty)}};
}

// Highest number of redirects fetchRemoteSkillMarkdown follows: hops 0 to 9 may redirect, and a
// redirect answer at hop 10 (the eleventh) fails the download.
constexpr int kMaxRedirects = 10;

// Reads an environment setting, trimmed; an unset value, or one of only spaces, gives the
// fallback.
std::string settingOr(const char* name, std::string_view fallback) {
  std::string v = base::trimSpace(base::getEnv(name).value_or(""));
  return v.empty() ? std::string(fallback) : v;
}

// The parts of an address escaped one segment at a time. "." and ".." are refused: a server
// would resolve them and serve a file from another repository than the one named.
base::Result<std::string> escapedSegments(std::string_view text) {
  // Escaping each segment alone keeps the joining slashes as path separators.
  std::vector<std::string> out;
  for (const auto& seg : base::split(text, "/")) {
    if (seg == "." || seg == "..")
      return base::fail(R"("." and ".." path segments are not allowed)");
    out.push_back(base::pathEscape(seg));
  }
  return base::join(out, "/");
}

// Builds base/owner/repo/ref/path. Every part goes through escapedSegments, so a path such as
// skills/x/SKILL.md keeps its slashes while each segment is escaped, and a "." or ".." in any of
// the four parts fails the whole address.
base::Result<std::string> rawFileURL(std::string_view owner, std::string_view repo,
                                     std::string_view ref, std::string_view path) {
  std::string url = rawContentBase();
  for (const auto part : {owner, repo, ref, path}) {
    TRY_ASSIGN(const std::string escaped, escapedSegments(part));
    url += "/" + escaped;
  }
  return url;
}

// Downloads go over https; plain http only stays on this machine.
base::Result<base::URLParts> checkDownloadURL(std::string_view url) {
  // An https address needs a host. An http address is accepted only when platform::isLoopbackHost
  // accepts its host. Every other scheme falls through to the last error.
  TRY_ASSIGN(auto parts, base::parseURL(url));
  if (parts.scheme == "https" && !parts.host.empty())
    return parts;
  if (parts.scheme == "http" && platform::isLoopbackHost(parts.host))
    return parts;
  // A non-loopback http address gets its own message naming the host, telling the user to switch
  // to https.
  if (parts.scheme == "http") {
    return base::fail(fmt::format("refusing to download over plain http from {}: use https",
                                  base::goQuote(parts.host)));
  }
  return base::fail(fmt::format("refusing to download from {}: only https addresses are allowed",
                                base::goQuote(url)));
}

// The address a Location header points to, relative to the address that answered.
std::string resolveLocation(const std::string& from, const std::string& location) {
  if (auto parts = base::parseURL(location); parts && !parts->scheme.empty())
    return location;
  const size_t schemeEnd = from.find("://");
  const size_t authorityEnd = from.find_first_of("/?#", schemeEnd + 3);
  const std::string origin = from.substr(0, authorityEnd);
  if (base::hasPrefix(location, "//"))
    return from.substr(0, schemeEnd + 1) + location;
  if (base::hasPrefix(location, "/"))
    return origin + location;
  // With nothing after the host, authorityEnd is npos, so the origin is the whole address and the
  // base path is "/"; any query or fragment is cut before the last "/" is looked for.
  std::string path = authorityEnd == std::string::npos ? "/" : from.substr(authorityEnd);
  path = path.substr(0, path.find_first_of("?#"));
  if (base::hasPrefix(location, "?"))
    return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Only these five codes are followed; any other non-200 status, 300 and 304 included, fails at the
// status check in fetchRemoteSkillMarkdown.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A local path as the secret rule judges it: below the working folder's repository when it lies
// there, else whole.
std::string judgedSkillPath(const fs::path& path) {
  // If the working folder can't be read, the root stays empty and the path is judged whole. A path
  // inside the root becomes root-relative: root /w and /w/skills/SKILL.md give skills/SKILL.md.
  // The root itself (".") or a path outside it ("../x") keeps its full form.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const fs::path root = ec ? fs::path() : fs::path(workspacecfg::ResolveRoot(cwd.string()));
  const std::string rel = root.empty() ? "" : path.lexically_relative(root).generic_string();
  if (rel.empty() || rel == "." || base::hasPrefix(rel, ".."))
    return path.generic_string();
  return rel;
}

// The file itself, read like every file that leaves the machine: never through a final link
// (its target could be any file of the user's), bounded, and never a file that may hold
// secrets.
base::Result<std::string> readLocalSkill(std::string_view source) {
  const fs::path path{std::string(source)};
  std::error_code ec;
  // symlink_status looks at the last component itself, not its target. A missing path is not a
  // link, so it passes on to the read below, which reports it.
  if (fs::is_symlink(fs::symlink_status(path, ec)))
    return base::fail(fmt::format(
        "skill markdown {} is a symbolic link; give the file it points to", base::goQuote(source)));
  const std::string secret = fmt::format(
      "skill markdown {} may hold secrets; its content is not sent", base::goQuote(source));
  // Both the path as written (made absolute and normalized) and its resolved form are judged, so a
  // path reaching a secrets location through a linked folder is caught too. The resolved form
  // counts only when weakly_canonical succeeded.
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  const fs::path real = fs::weakly_canonical(absolute, ec);
  if (base::mayHoldSecrets(judgedSkillPath(absolute)) ||
      (!ec && base::mayHoldSecrets(judgedSkillPath(real))))
    return base::fail(secret);
  // The read is capped at quorvel::kMaxUploadFileSize. The content check runs after it, so a file
  // with a harmless-looking name is still refused if its text looks like it holds secrets.
  TRY_ASSIGN_WRAP(std::string text,
                  fmt::format("failed to read skill markdown {}", base::goQuote(source)),
                  base::readRegularFile(path, quorvel::kMaxUploadFileSize));
  if (base::mayHoldSecretContent(text))
    return base::fail(secret);
  return text;
}

} // namespace

std::string codeHostingHost() {
  return settingOr("QUORVEL_GITHUB_HOST", "github.com");
}

std::string rawContentBase() {
  std::string host = settingOr("QUORVEL_GITHUB_RAW_HOST", "raw.githubusercontent.com");
  while (base::hasSuffix(host, "/"))
    host.pop_back();
  return base::contains(host, "://") ? host : "https://" + host;
}

// For example, "acme/tools@main:skills/x/SKILL.md" gives owner acme, repo tools, ref main and path
// skills/x/SKILL.md. The first "@" and the first ":" split the text, so a ref can't hold ":" while
// the path may. The ":" must come at least two characters after the "@"; a ":" before it, or
// nothing after the ":", rejects the text.
std::optional<repoImportSpec> splitGitHubRepoImportSpec(std::string_view text) {
  std::string t = base::trimSpace(text);
  if (const std::string prefix = codeHostingHost() + "/"; base::hasPrefix(t, prefix))
    t.erase(0, prefix.size());
  const size_t at = t.find('@');
  const size_t colon = t.find(':');
  if (at == std::string::npos || at == 0 || colon == std::string::npos || colon <= at + 1 ||
      colon + 1 >= t.size())
    return std::nullopt;
  // Exactly one "/" must come before the "@": "acme@main:x" and "a/b/c@main:x" are both rejected,
  // as is an empty owner or repository.
  const auto ownerRepo = base::split(std::string_view(t).substr(0, at), "/");
  if (ownerRepo.size() != 2 || ownerRepo[0].empty() || ownerRepo[1].empty())
    return std::nullopt;
  repoImportSpec spec{ownerRepo[0], ownerRepo[1],
                      base::trimSpace(std::string_view(t).substr(at + 1, colon - at - 1)),
                      base::trimSpace(std::string_view(t).substr(colon + 1))};
  // Ref and path are checked again after trimming, so "a/b@ :x" is rejected.
  if (spec.Ref.empty() || spec.Path.empty())
    return std::nullopt;
  return spec;
}

// A text containing "://" is left to the URL handling even when it would split as a reference.
bool isGitHubRepoImportSpec(std::string_view text) {
  const std::string t = base::trimSpace(text);
  return !t.empty() && !base::contains(t, "://") && splitGitHubRepoImportSpec(t).has_value();
}

base::Result<repoImportAddresses> normalizeGitHubRepoImportSpec(std::string_view text) {
  const auto spec = splitGitHubRepoImportSpec(text);
  if (!spec)
    return repoImportAddresses{std::string(text), std::string(text), std::string(text)};
  TRY_ASSIGN(std::string raw, rawFileURL(spec->Owner, spec->Repo, spec->Ref, spec->Path));
  std::string web = "https://" + codeHostingHost();
  for (const auto part :
       {std::string_view(spec->Owner), std::string_view(spec->Repo), std::string_view("blob"),
        std::string_view(spec->Ref), std::string_view(spec->Path)}) {
    TRY_ASSIGN(const std::string escaped, escapedSegments(part));
    web += "/" + escaped;
  }
  return repoImportAddresses{std::move(raw), std::move(web), base::trimSpace(text)};
}

bool isHTTPURL(std::string_view text) {
  auto parts = base::parseURL(text);
  return parts && (parts->scheme == "http" || parts->scheme == "https");
}

base::Result<importFetchAddress> normalizeSkillImportSourceURL(std::string_view text) {
  const std::string t = base::trimSpace(text);
  auto parts = base::parseURL(t);
  if (parts && parts->host == codeHostingHost() && parts->port.empty()) {
    std::string_view path = parts->path;
    // Leading and trailing slashes are stripped so segment 0 is the owner, and a link ending in
    // "/" adds no empty last segment.
    while (!path.empty() && path.front() == '/')
      path.remove_prefix(1);
    while (!path.empty() && path.back() == '/')
      path.remove_suffix(1);
    const auto segs = base::split(path, "/");
    if (segs.size() > 4 && segs[2] == "blob") {
      const std::vector<std::string> rest(segs.begin() + 4, segs.end());
      TRY_ASSIGN(std::string raw, rawFileURL(segs[0], segs[1], segs[3], base::join(rest, "/")));
      return importFetchAddress{std::move(raw), t};
    }
  }
  return importFetchAddress{t, t};
}

base::Result<std::string> fetchRemoteSkillMarkdown(const std::string& url) {
  // The first address's scheme is kept as the rule for every hop, so an https download can't be
  // redirected to a loopback http address. Redirects are followed here, with the client's own
  // following turned off, so each Location passes checkDownloadURL before it is requested.
  TRY_ASSIGN(const auto first, checkDownloadURL(url));
  std::string current = url;
  for (int hop = 0;; ++hop) {
    platform::HttpRequest req;
    req.url = current;
    req.timeout = std::chrono::seconds(30);
    req.followRedirects = false;
    req.maxBodyBytes = kMaxSkillMarkdownBytes;
    auto resp = platform::send(base::Context::background(), req);
    if (!resp) {
      // An overrun of maxBodyBytes gets a message in the user's terms; 1 MiB is
      // kMaxSkillMarkdownBytes (1 << 20).
      if (base::is(resp.error(), platform::ErrBodyTooLarge()))
        return base::fail("skill markdown is larger than 1 MiB");
      return base::fail(resp.error());
    }
    const auto location = resp->header("Location");
    // A redirect status without a non-empty Location falls through and fails at the status check
    // below.
    if (isRedirect(resp->status) && location && !location->empty()) {
      if (hop + 1 > kMaxRedirects)
        return base::fail(fmt::format("stopped after {} redirects", kMaxRedirects));
      const std::string next = resolveLocation(current, *location);
      TRY_ASSIGN(const auto nextParts, checkDownloadURL(next));
      if (nextParts.scheme != first.scheme) {
        return base::fail(
            fmt::format("refusing redirect from {} to {}", first.scheme, base::goQuote(next)));
      }
      current = next;
      continue;
    }
    if (resp->status != 200)
      return base::fail(fmt::format("status {}: {}", resp->status, answerErrorText(*resp)));
    return std::move(resp->body);
  }
}

// Order matters: an existing file wins, so a local file named like a reference, such as "a/b@c:d",
// is read, not fetched. A directory or missing path goes on to the reference and URL checks.
// Whatever matches neither is read as a local file, and that read reports the error. SourceURL is
// empty for local files, the web page for references, and the trimmed link for URLs.
base::Result<resolvedSkillSource> resolveSkillImportSource(std::string_view source) {
  std::error_code ec;
  const auto st = fs::status(fs::path(std::string(source)), ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) {
    TRY_ASSIGN(std::string text, readLocalSkill(source));
    return resolvedSkillSource{std::move(text), std::string(source), ""};
  }
  const std::string fetchError =
      fmt::format("failed to fetch skill markdown {}", base::goQuote(source));
  if (isGitHubRepoImportSpec(source)) {
    TRY_ASSIGN_WRAP(const auto addr, fetchError, normalizeGitHubRepoImportSpec(source));
    TRY_ASSIGN_WRAP(std::string text, fetchError, fetchRemoteSkillMarkdown(addr.RawURL));
    return resolvedSkillSource{std::move(text), addr.Trimmed, addr.WebURL};
  }
  if (isHTTPURL(source)) {
    TRY_ASSIGN_WRAP(const auto addr, fetchError, normalizeSkillImportSourceURL(source));
    TRY_ASSIGN_WRAP(std::string text, fetchError, fetchRemoteSkillMarkdown(addr.FetchURL));
    return resolvedSkillSource{std::move(text), std::string(source), addr.SourceURL};
  }
  TRY_ASSIGN(std::string text, readLocalSkill(source));
  return resolvedSkillSource{std::move(text), std::string(source), ""};
}

// Scope IDs come from readExistingScopeWithUUID(root), read on each call. A non-blank
// opts.SourceURL overrides the address found while resolving. Name, Trigger, Scope and
// SourceCommit are trimmed, and blank ones stay empty.
skillImportRequest buildSkillImportPayload(std::string_view root, std::string_view sourcePath,
                                           std::string_view sourceURL, std::string markdown,
                                           const skillImportOptions& opts) {
  const ExistingScope scope = readExistingScopeWithUUID(root);
  skillImportRequest body;
  body.Content = std::move(markdown);
  body.SourcePath = std::string(sourcePath);
  // Where the separator isn't "/", backslashes become "/", so skills\x\SKILL.md is sent as
  // skills/x/SKILL.md.
  if constexpr (fs::path::preferred_separator != '/')
    body.SourcePath = base::replaceAll(body.SourcePath, "\\", "/");
  body.ProjectID = scope.ProjectUUID;
  body.NamespaceID = scope.NamespaceUUID;
  body.RepositoryUUID = scope.RepositoryUUID;
  body.SourceURL = base::trimSpace(opts.SourceURL);
  if (body.SourceURL.empty())
    body.SourceURL = base::trimSpace(sourceURL);
  body.Name = base::trimSpace(opts.Name);
  body.Trigger = base::trimSpace(opts.Trigger);
  body.Scope = base::trimSpace(opts.Scope);
  body.SourceCommit = base::trimSpace(opts.SourceCommit);
  // A review import is sent disabled and marked under_review in config.import, the status the
  // review commands read back and filter on.
  if (opts.Review) {
    body.Enabled = false;
    body.Config.mutableJSON()["import"] = {{"review_status", "under_review"}};
  }
  return body;
}

// The working folder and API key are found before the source is resolved, so a missing key fails
// before any download. Only the first argument is used.
base::Result<void> runSkillsImport(Command& cmd, const Args& args) {
  TRY_ASSIGN(const std::string root, skillsWorkingDir());
  TRY_ASSIGN_WRAP(const std::string key, "failed to get API key", auth::GetAPIKey());
  const std::string source = args.empty() ? std::string() : base::trimSpace(args[0]);
  if (source.empty())
    return base::fail("skill markdown path is required");
  TRY_ASSIGN(auto resolved, resolveSkillImportSource(source));
  const auto& flags = skillsImportFlags;
  const skillImportOptions opts{flags.review, flags.name,      flags.trigger,
                                flags.scope,  flags.sourceURL, flags.sourceCommit};
  const skillImportRequest body = buildSkillImportPayload(
      root, resolved.SourcePath, resolved.SourceURL, std::move(resolved.Markdown), opts);
  auto& out = cmd.out();
  // The dry run prints the body that would be sent, full markdown included, and skips the service
  // address lookup and the request.
  if (flags.dryRun) {
    out << "Dry run: no request was sent.\n" << base::record::encodeIndent(body) << "\n";
    return {};
  }

  TRY_ASSIGN(const ServiceAddress service, resolveServiceAddress());
  auto req = skillsServiceRequest("POST", service.url + "/v1/skills/import", key);
  req.body = base::record::encode(body);
  if (auto bad = platform::validateRequest(req))
    return base::fail(base::wrap("failed to build import request", *bad));
  TRY_ASSIGN_WRAP(const auto resp, "failed to import skill markdown",
                  platform::send(base::Context::background(), req));
  // Only 201 counts as created; a 200 fails here.
  if (resp.status != 201) {
    return base::fail(fmt::format("failed to import skill markdown: status {}: {}", resp.status,
                                  answerErrorText(resp)));
  }
  // A page, an empty body or JSON without the skill is no import, whatever the status said.
  if (auto wrong =
          quorvel::answerWithout(service.url, "/v1/skills/import", quorvel::contentTypeOf(resp),
                                 resp.body, {"id", "name", "trigger"}))
    return base::fail(base::wrap("failed to import skill markdown", *wrong));
  // With json set, the answer is parsed again and printed with sorted keys, so keys beyond id,
  // name and trigger are kept.
  if (flags.json) {
    TRY_ASSIGN_WRAP(auto value, "failed to decode imported skill response",
                    base::gojson::parse(resp.body));
    base::gojson::sortKeys(value);
    out << base::gojson::marshalIndent(value) << "\n";
    return {};
  }
  TRY_ASSIGN_WRAP(const importedSkill answer, "failed to decode imported skill response",
                  base::record::decode<importedSkill>(resp.body));
  // The name comes from the service, so terminal controls are stripped before it is printed; a
  // blank name gives the shorter message.
  if (!base::trimSpace(answer.Name).empty())
    out << "✓ Skill imported: " << base::stripTerminalControls(answer.Name) << "\n";
  else
    out << "✓ Skill imported\n";
  return {};
}

} // namespace cliapp
