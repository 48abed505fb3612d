/*
 * Runs the built server as a child process over pipes against a FakeService, with a temporary home
 * holding API key "k" and a git repository whose saved scope names p1, n1 and r1. The constructor
 * writes the key and the scope. server() starts and initializes the process lazily, so the extra
 * environment given on its first call is the only one that applies. call() goes through server()
 * and reduces a tools/call answer to its first text and its error flag.
 */
#pragma once
// The tool handlers end to end: the built `quorvel mcp serve` over real pipes, talking to the
// fake service, with a repository whose workspace scope names project p1, namespace n1 and
// repository r1.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "server_process.h"
#include "support/fake_service.h"
#include "support/temp_home.h"
#include "workspacecfg/workspacecfg.h"

namespace mcpservertest {

using nlohmann::ordered_json;
using testsupport::Answer;
using testsupport::RecordedRequest;

// Protocol version sent in the initialize request.
inline constexpr const char* kProtocol = "2025-06-18";

struct toolReply {
  std::string text;
  bool isError = false;
};

class ToolsE2E : public ::testing::Test {
protected:
  ToolsE2E() {
    home.writeQuorvel("api_key", "k\n");
    repo.initGit();
    // Resolved through any symbolic links, so the same string serves as the scope key and as
    // QUORVEL_NAMESPACE_ROOT.
    root = std::filesystem::canonical(repo.path()).string();
    workspacecfg::Scope s;
    s.ProjectUUID = "p1";
    s.NamespaceUUID = "n1";
    s.RepositoryUUID = "r1";
    auto saved = workspacecfg::SaveScope(home.path(), root, s);
    if (!saved)
      ADD_FAILURE() << saved.error().message();
  }

  // Extra entries replace the three base values with the same name.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {
        {"HOME", home.str()}, {"QUORVEL_API_URL", svc.url()}, {"QUORVEL_NAMESPACE_ROOT", root}};
    for (auto& [k, v] : extra)
      e[k] = v;
    return e;
  }

  // Starts the server (once) and initializes it.
  ServerProcess& server(std::map<std::string, std::string> extra = {}) {
    if (!proc) {
      proc = std::make_unique<ServerProcess>(std::vector<std::string>{"mcp", "serve"},
                                             env(std::move(extra)));
      auto init = proc->client().initialize(kProtocol, clientName);
      if (!init.is_object())
        ADD_FAILURE() << proc->err();
    }
    return *proc;
  }

  // Only the first content item's text is read. An answer without a result object records a test
  // failure and returns an empty reply that is not marked as an error.
  toolReply call(const std::string& tool, const ordered_json& args) {
    auto answer = server().client().request("tools/call", {{"name", tool}, {"arguments", args}});
    const auto& result = answer["result"];
    if (!result.is_object()) {
      ADD_FAILURE() << tool << ": " << answer.dump();
      return {};
    }
    return {result["content"][0]["text"].get<std::string>(), result.value("isError", false)};
  }

  testsupport::TempHome home;
  testsupport::TempDir repo;
  testsupport::FakeService svc;
  std::string root;
  std::string clientName = "probe";
  // Stays null until the first server() call.
  std::unique_ptr<ServerProcess> proc;
};

inline ordered_json bodyOf(const RecordedRequest& r) {
  return ordered_json::parse(r.body);
}

} // namespace mcpservertest
