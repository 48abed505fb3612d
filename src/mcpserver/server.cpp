#include "mcpserver/server.h"

#include <iostream>

#include "auth/config.h"
#include "base/text.h"
#include "mcpserver/bootstrap.h"
#include "mcpserver/status.h"
#include "mcpserver/tools.h"
#include "quorvel/client.h"
#include "watcher/watcher.h"

namespace mcpserver {

base::Result<std::string> requireAPIURL(std::string_view apiURL) {
  std::string url = base::trimSpace(apiURL);
  if (url.empty())
    return base::fail("mcp api url is empty");
  return url;
}

std::shared_ptr<quorvel::Client> newMCPClient(std::string_view apiURL, std::string_view apiKey) {
  return quorvel::NewClient(std::string(apiURL), std::string(apiKey));
}

std::unique_ptr<mcp::Server> newMCPServer(std::string_view version,
                                          const std::shared_ptr<quorvel::Client>& client) {
  auto server = std::make_unique<mcp::Server>("quorvel", std::string(version));
  server->setInitializedHook(newInitializeIdentityHooks(client));
  registerTools(*server, client, toolRegistrationLocal);
  return server;
}

base::Result<void> run(std::string_view version, std::string_view apiURL,
                       std::string_view transport, std::string_view addr, std::string_view path,
                       std::string_view token) {
  std::string name = base::toLower(base::trimSpace(transport));
  // What serving needs is checked before the session asks the service anything or writes a
  // rule file: a refusal after that would leave both behind for nothing. Over HTTP that is the
  // token and the address itself, bound here and served once the session is ready.
  if (name == "http")
    TRY(requireBearerToken(token));
  TRY_ASSIGN(const std::string url, requireAPIURL(apiURL));
  TRY_ASSIGN(const std::string key, auth::GetAPIKey());
  auto client = newMCPClient(url, key);
  auto server = newMCPServer(version, client);
  std::unique_ptr<httpListener> http;
  if (name == "http") {
    TRY_ASSIGN(http, listenHTTP(*server, addr, path, token));
  }

  // The watcher learns its identifiers when the bootstrap or quorvel_watch_start starts it.
  auto repoWatcher = std::make_shared<watcher::Watcher>(url, key);
  setProcessWatcher(repoWatcher);
  processWatchStarter starter(repoWatcher);
  bootstrapStatus status =
      bootstrapSession(base::Context::background(), client, &starter, &std::cerr);
  status.Transport = name.empty() ? "stdio" : name;
  setBootstrapState(std::move(status));

  auto served = http ? http->serve() : server->serveStdio();
  // Stop the watcher while the process is whole: its last upload runs now, and nothing of it is
  // left to static destruction (which would cancel contexts whose errors are already gone).
  (void)repoWatcher->Stop();
  setProcessWatcher(nullptr);
  return served;
}

base::Result<void> Run(std::string_view version, std::string_view apiURL) {
  return run(version, apiURL, "stdio", "", "", "");
}

base::Result<void> RunHTTP(std::string_view version, std::string_view apiURL, std::string_view addr,
                           std::string_view path, std::string_view token) {
  return run(version, apiURL, "http", addr, path, token);
}

} // namespace mcpserver
