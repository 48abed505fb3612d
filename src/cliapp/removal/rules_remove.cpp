/*
 * Fetches the effective rule set from the service and takes the managed blocks back out of the
 * agents' rule files. runRulesRemove finds the working directory, and runRulesRemoveIn marks the
 * removal in the workspace state folder. It then undoes the rules part of the repository's set-up
 * record, which may name another folder, and scans that folder with removeProjectRulesFiles. That
 * function calls removeRulesFromFile once per materialisation target. Each file is left as is,
 * rewritten, given back its committed blocks, or deleted through removeFileIfExists when only
 * white space or the bootstrap header remains.
 */
#include "cliapp/removal/rules_remove.h"

#include <map>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/url.h"
#include "cliapp/api_url.h"
#include "cliapp/removal/remove_files.h"
#include "cliapp/removal/setup_undo.h"
#include "namespacecfg/effective_rules.h"
#include "namespacefiles/blocks.h"
#include "namespacefiles/git_tracked.h"
#include "namespacefiles/path_guard.h"
#include "namespacefiles/rule_files.h"
#include "platform/http_client.h"
#include "workspacecfg/workspacecfg.h"

namespace cliapp {
namespace fs = std::filesystem;

base::Result<std::string> fetchEffectiveRuleset(std::string_view apiURL, std::string_view apiKey,
                                                std::string_view projectUUID,
                                                std::string_view namespaceUUID,
                                                std::string_view repositoryUUID,
                                                const base::Context& ctx) {
  std::string base = base::trimSpace(apiURL);
  // Trailing slashes go, so " host/api// " becomes "host/api" and the appended path has a single
  // slash.
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  // A URL that was blank or made only of slashes falls back to the resolved service address.
  if (base.empty()) {
    TRY_ASSIGN(const ServiceAddress service, resolveServiceAddress());
    base = service.url;
  }

  std::multimap<std::string, std::string> query;
  for (const auto& [key, value] :
       {std::pair{"project_uuid", projectUUID}, std::pair{"namespace_uuid", namespaceUUID},
        std::pair{"repository_uuid", repositoryUUID}}) {
    // A blank identifier is left out of the query rather than sent empty.
    const std::string trimmed = base::trimSpace(value);
    if (!trimmed.empty())
      query.emplace(key, trimmed);
  }

  platform::HttpRequest req;
  req.method = "GET";
  req.url = base + "/v1/rules/effective";
  // With no identifiers the URL gets no "?" at all.
  if (!query.empty())
    req.url += "?" + base::encodeQuerySorted(query);
  if (const std::string key = base::trimSpace(apiKey); !key.empty()) {
    req.headers.emplace_back("X-API-Key", key);
  }

  TRY_ASSIGN(const platform::HttpResponse resp, platform::send(ctx, req));
  // Any response other than 200 fails, even another 2xx status.
  if (resp.status != 200)
    return base::fail(fmt::format("status {}", resp.status));

  TRY_ASSIGN(auto ruleset, namespacecfg::parseEffectiveRuleset(resp.body));
  namespacecfg::normalizeEffectiveRuleset(&ruleset);
  return namespacecfg::marshalEffectiveRuleset(ruleset);
}

std::string bootstrapHeaderOnly(const namespacefiles::materializationTarget& target) {
  // Matched against the table as spelled there; unlike the renderer lookup, a backslash
  // spelling of a path does not count.
  if (target.Path.find('\\') != std::string::npos)
    return "";
  // Rendering with blank rules and then stripping the rules block leaves exactly what a file
  // created for blank rules holds after removal.
  const std::string content = namespacefiles::bootstrapFileContent(target, "");
  if (content.empty())
    return "";
  return base::trimSpace(namespacefiles::RemoveRulesBlock(content));
}

base::Result<bool> removeRulesFromFile(const fs::path& path,
                                       const namespacefiles::materializationTarget& target,
                                       const fs::path& boundary, std::ostream& warnings) {
  // The link check comes first: a link leaving the boundary gives a warning and false, not an
  // error, so the remaining targets are still processed.
  TRY_ASSIGN(const auto leaving, namespacefiles::linkLeavingRoot(boundary, path));
  if (leaving) {
    warnings << namespacefiles::linkLeadsOutsideWarning(
        leaving->lexically_relative(boundary).generic_string());
    return false;
  }
  TRY_ASSIGN(const fs::path real, namespacefiles::resolveInsideRoot(boundary, path));

  std::error_code ec;
  if (fs::status(real, ec).type() == fs::file_type::not_found)
    return false;
  TRY_ASSIGN(const std::string content, base::readRegularFile(real, base::kMaxRewrittenFileSize));
  // A file with none of the three markers is not touched at all.
  if (!namespacefiles::HasRulesBlock(content) && !namespacefiles::HasBootstrapBlock(content) &&
      !base::contains(content, namespacefiles::kPersonaStart))
    return false;

  // Every managed block goes: the rules, the persona and the bootstrap that tells the agent to
  // call the server first.
  auto withoutBlocks = [](const std::string& text) {
    return namespacefiles::RemoveBootstrapBlock(
        namespacefiles::RemovePersonaBlock(namespacefiles::RemoveRulesBlock(text)));
  };
  // Blocks the team committed stay with the file, which is never deleted.
  if (auto kept = namespacefiles::committedTakeBack(
          real, content, withoutBlocks, namespacefiles::commandTrackedFiles(real.parent_path()),
          [](const std::string& text, const std::string& committed) {
            return namespacefiles::KeepCommittedBlocks(text, committed);
          })) {
    if (*kept == content)
      return false;
    TRY(base::writeFile(real, *kept, 0644));
    return true;
  }
  const std::string result = withoutBlocks(content);
  // A file with an earlier version's maintained-by line holds nothing else either.
  const std::string trimmed = base::trimSpace(namespacefiles::upgradeMaintainedByLine(result));
  const std::string header = bootstrapHeaderOnly(target);
  // For example, a rules file created for blank rules that now holds only its front matter and
  // header lines matches the header and is deleted.
  if (trimmed.empty() || (!header.empty() && trimmed == header)) {
    // The entry itself goes (a link inside the repository as a link, not its target).
    return removeFileIfExists(path, boundary);
  }
  // Otherwise the untrimmed remainder is written to the resolved file with mode 0644.
  TRY(base::writeFile(real, result, 0644));
  return true;
}

base::Result<int> removeProjectRulesFiles(const fs::path& dir, std::ostream& warnings) {
  int changed = 0;
  for (const auto& target : namespacefiles::materializationTargets()) {
    // Target paths use forward slashes; make_preferred converts them for the platform before
    // joining them to dir.
    const fs::path path = dir / fs::path(target.Path).make_preferred();
    // An error stops the loop, and the files changed before it stay changed.
    TRY_ASSIGN(const bool done, removeRulesFromFile(path, target, dir, warnings));
    if (done)
      ++changed;
  }
  return changed;
}

base::Result<void> runRulesRemove(std::ostream& out) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) {
    return base::fail(
        base::wrap("failed to get working directory", base::pathError("getwd", ".", ec.value())));
  }
  return runRulesRemoveIn(out, cwd);
}

base::Result<void> runRulesRemoveIn(std::ostream& out, const fs::path& cwd) {
  out << "Removing materialized effective rules...\n";
  // Said before the first file goes, so a running session's refresh writes nothing behind it.
  if (auto home = base::homeDir()) {
    const fs::path state = workspacecfg::Dir(*home, workspacecfg::ResolveRoot(cwd.string()));
    std::error_code ec;
    if (fs::is_directory(state, ec))
      namespacefiles::markRulesRemoved(state);
  }
  // The repository's record names the folder the rules went into, from any folder of it.
  fs::path dir = cwd;
  int changed = 0;
  if (auto home = base::homeDir()) {
    // A recorded set-up may move the scan to the folder it recorded, so running from a subfolder
    // still reaches the rules folder; its count of undone files starts the total.
    TRY_ASSIGN(const auto undone, undoRepositorySetup(*home, cwd, UndoPart::Rules, out));
    if (undone) {
      dir = undone->folder;
      changed = undone->files;
    }
  }
  // The scan still runs after the undo, to catch blocks in files the record did not name.
  TRY_ASSIGN(const int blocks, removeProjectRulesFiles(dir, out));
  changed += blocks;
  // The total is printed even when it is zero.
  out << fmt::format("Done: {} file(s) changed.\n", changed);
  return {};
}

} // namespace cliapp
