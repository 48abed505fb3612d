#pragma once
// The reference TypeScript MCP client (tests/mcp/interop/interop.mjs) run under Node, for the
// interop tests of the protocol layer and of the built server.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct InteropNode {
  std::string node;    // the node executable
  std::string modules; // folder holding node_modules with the pinned SDK
  std::string script;  // interop.mjs
};

// Node and the pinned SDK (QUORVEL_NODE_MODULES, else ~/.cache/quorvel-test-node); nullopt
// when either is missing, and the caller skips. With CI=true a missing one is also a test
// failure, so the interoperability tests cannot pass unrun.
std::optional<InteropNode> findInteropNode();

// Runs the client with `args` and extra environment and returns the JSON object it prints;
// anything else is a test failure (and comes back as it parsed, or null).
nlohmann::ordered_json runInterop(const InteropNode& n, std::vector<std::string> args,
                                  std::vector<std::pair<std::string, std::string>> env = {});

} // namespace testsupport
