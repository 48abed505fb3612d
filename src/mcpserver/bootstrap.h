#pragma once
// The session bootstrap that runs once before the MCP server accepts its first client.
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcpserver/status.h"

namespace quorvel {
class Client;
}
namespace watcher {
class Watcher;
}

namespace mcpserver {

// The repository watcher as the bootstrap sees it.
class watchStarter {
public:
  virtual ~watchStarter() = default;
  virtual void SetProject(std::string_view projectID, std::string_view namespaceID) = 0;
  virtual void SetRepository(std::string_view repositoryID) = 0;
  virtual base::Result<void> Start(std::string_view rootDir) = 0;
};

// The process-wide repository watcher as a watchStarter: the bootstrap installs the rule
// refresh and the rule files only on this one.
class processWatchStarter final : public watchStarter {
public:
  explicit processWatchStarter(std::shared_ptr<watcher::Watcher> w) : w_(std::move(w)) {}
  void SetProject(std::string_view projectID, std::string_view namespaceID) override;
  void SetRepository(std::string_view repositoryID) override;
  base::Result<void> Start(std::string_view rootDir) override;
  watcher::Watcher& get() const { return *w_; }

private:
  std::shared_ptr<watcher::Watcher> w_;
};

// The watcher start-up builds for the life of the process (none before that).
void setProcessWatcher(std::shared_ptr<watcher::Watcher> w);
std::shared_ptr<watcher::Watcher> processWatcher();

// The bootstrap's time limits; tests shorten them.
struct bootstrapTimeouts {
  std::chrono::milliseconds prefetch{std::chrono::seconds(15)}; // personas, commands, skills
  std::chrono::milliseconds organizationRules{std::chrono::seconds(15)};
  std::chrono::milliseconds effectiveRules{std::chrono::seconds(15)};
  std::chrono::milliseconds ruleRefresh{std::chrono::seconds(30)}; // each callback run
};

// Prefetches persona, system commands, skills and rules, resolves the scope of the namespace
// root, starts the watcher and writes the rule files; every problem becomes a warning (mode
// "degraded"). Writes the one-line summary to `summary` when given. Never fails. The status is
// returned, not stored.
bootstrapStatus bootstrapSession(const base::Context& ctx,
                                 const std::shared_ptr<quorvel::Client>& client,
                                 watchStarter* watcher, std::ostream* summary,
                                 const bootstrapTimeouts& timeouts = {});

// SetProject, SetRepository (when not empty), then Start on the root.
base::Result<void> startWatcherBootstrap(watchStarter& w, std::string_view rootDir,
                                         std::string_view projectID, std::string_view namespaceID,
                                         std::string_view repositoryID);

// The watcher's rule refresh: fetches the effective rules again, stores them in the session
// status and rewrites the rule files under the root.
std::function<void()>
makeRuleEnforcementCallback(std::shared_ptr<quorvel::Client> client, std::string projectID,
                            std::string namespaceID, std::string repositoryID,
                            std::string namespaceRoot,
                            std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether the rule refresh of `namespaceRoot` must write nothing: `rules remove` said so, or
// the workspace's state folder, there when the session started (`stateDirExpected`), is gone
// (`remove all`).
bool rulesWriteHeld(const std::string& namespaceRoot, bool stateDirExpected);

// "quorvel-mcp bootstrap: mode=... warnings=N\n"
std::string bootstrapSummaryLine(const bootstrapStatus& s);

} // namespace mcpserver
