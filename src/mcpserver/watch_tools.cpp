// quorvel_watch_start and quorvel_watch_stop: the process-wide repository watcher.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "mcpserver/bootstrap.h"
#include "mcpserver/handlers.h"
#include "mcpserver/namespace_scope.h"
#include "mcpserver/tool_args.h"
#include "watcher/watcher.h"

namespace mcpserver {

namespace {

bool insideOrEqual(const std::filesystem::path& dir, const std::filesystem::path& root) {
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++d) {
    if (r->empty() && std::next(r) == root.end())
      break; // a trailing separator of the root
    if (d == dir.end() || *d != *r)
      return false;
  }
  return true;
}

bool sameFolder(const std::string& a, const std::string& b) {
  std::error_code ec, ec2;
  const auto ra = std::filesystem::canonical(a, ec);
  const auto rb = std::filesystem::canonical(b, ec2);
  return ec || ec2 ? a == b : ra == rb;
}

// What the watcher is started on: the served repository, whose root names every uploaded file,
// and the folder below it that is watched.
struct watchTarget {
  std::string repositoryRoot;
  std::string watchDir;
};

// A caller's root_dir is accepted only inside the served repository (links resolved), so a
// prompt cannot make the watcher upload any other folder of the machine; without one the whole
// repository is watched.
base::Result<watchTarget> resolveWatchTarget(const std::string& requested) {
  TRY_ASSIGN(const std::string root, resolveNamespaceDir());
  if (requested.empty())
    return watchTarget{root, root};
  std::error_code ec;
  auto resolvedRoot = std::filesystem::canonical(root, ec);
  if (ec)
    return base::fail("root_dir " + base::goQuote(requested) +
                      " cannot be checked: " + ec.message());
  auto dir = std::filesystem::canonical(requested, ec);
  if (ec || !insideOrEqual(dir, resolvedRoot))
    return base::fail("root_dir " + base::goQuote(requested) +
                      " is not inside the namespace root " + base::goQuote(resolvedRoot.string()));
  return watchTarget{resolvedRoot.string(), dir.string()};
}

} // namespace

mcp::ToolHandler makeWatchStartHandler(sharedClient) {
  return [](const mcp::ToolRequest& request) {
    const Args& args = getArgs(request);
    auto scope = resolveProjectAndNamespace(args);
    if (!scope)
      return mcp::ToolResult::error(scope.error().message());
    const std::string rootDir = getStringArg(args, "root_dir");
    auto target = resolveWatchTarget(rootDir);
    if (!target)
      return mcp::ToolResult::error("Failed to start watcher: " + target.error().message());
    auto w = processWatcher();
    if (!w)
      return mcp::ToolResult::error("Failed to start watcher: no watcher");
    // A running watcher keeps its folder and scope: another one needs a stop first, which the
    // caller should know rather than read that what it asked for is watched.
    if (w->Running()) {
      const watcher::UploadScope running = w->Identifiers();
      std::vector<std::string> notApplied;
      auto compare = [&](std::string_view key, std::string_view alias, const std::string& now) {
        const std::string_view given = hasStringArg(args, key) ? key : alias;
        const std::string asked = base::trimSpace(getStringArg(args, given));
        if (!asked.empty() && asked != now)
          notApplied.push_back(std::string(given) + " " + asked);
      };
      compare("project_uuid", "project_id", running.projectID);
      compare("namespace_uuid", "namespace", running.namespaceID);
      compare("repository_uuid", "repository_id", running.repositoryID);
      if (!rootDir.empty() && !sameFolder(w->WatchDir(), target->watchDir))
        notApplied.push_back("root_dir " + rootDir);
      if (notApplied.empty())
        return mcp::ToolResult::ok("Already watching " + w->WatchDir());
      return mcp::ToolResult::error("Already watching " + w->WatchDir() + " for project " +
                                    running.projectID + "; " + base::join(notApplied, ", ") +
                                    " not applied (call quorvel_watch_stop first)");
    }
    w->SetProject(scope->projectID, scope->namespaceID);
    if (!scope->repositoryID.empty())
      w->SetRepository(scope->repositoryID);
    if (auto r = w->Start(target->repositoryRoot, target->watchDir); !r)
      return mcp::ToolResult::error("Failed to start watcher: " + r.error().message());
    // A watcher that already ran keeps its folder: the answer names the one watched.
    return mcp::ToolResult::ok(
        "Started watching " + w->WatchDir() + " (project: " + scope->projectID +
        ", namespace: " + scope->namespaceID + ", repository: " + scope->repositoryID +
        "). File changes will be synced automatically.");
  };
}

mcp::ToolHandler makeWatchStopHandler(sharedClient) {
  return [](const mcp::ToolRequest&) {
    if (auto w = processWatcher()) {
      // Stop waits for the last upload of the pending changes and reports it.
      if (auto r = w->Stop(); !r)
        return mcp::ToolResult::error(
            "Stopped watching, but the pending changes were not synced: " + r.error().message());
    }
    return mcp::ToolResult::ok("Stopped watching. All pending changes have been synced.");
  };
}

} // namespace mcpserver
