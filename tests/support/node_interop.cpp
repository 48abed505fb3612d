/*
 * Locates Node and the pinned MCP SDK for interop tests and runs the reference client script with
 * them. findInteropNode builds the InteropNode that runInterop turns into a command line. A
 * missing piece is reported through missing(), which fails the test only when CI is exactly
 * "true".
 */
#include "support/node_interop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/process.h"
#include "support/paths.h"

namespace testsupport {

namespace {

// On CI a missing tool is a failure, not a skip: scripts/setup.sh installs both there.
std::nullopt_t missing(const std::string& what) {
  // Any other value of CI, including "1", only skips.
  if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
    ADD_FAILURE() << what << " is missing on CI (scripts/setup.sh installs it)";
  // Returning nullopt_t lets findInteropNode return this result directly as an empty optional.
  return std::nullopt;
}

} // namespace

std::optional<InteropNode> findInteropNode() {
  auto node = platform::lookPath("node");
  if (!node)
    return missing("node");
  std::string modules;
  // An empty QUORVEL_NODE_MODULES counts as unset and falls through to HOME.
  if (const char* m = std::getenv("QUORVEL_NODE_MODULES"); m && *m) {
    modules = m;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    modules = std::string(home) + "/.cache/quorvel-test-node";
  }
  // Checks the SDK's package.json rather than the folder, so a folder without the installed SDK
  // counts as missing.
  if (modules.empty() ||
      !std::filesystem::exists(modules + "/node_modules/@modelcontextprotocol/sdk/package.json"))
    return missing("the pinned MCP SDK");
  return InteropNode{*node, modules, sourceDir() + "/tests/mcp/interop/interop.mjs"};
}

nlohmann::ordered_json runInterop(const InteropNode& n, std::vector<std::string> args,
                                  std::vector<std::pair<std::string, std::string>> env) {
  // The script gets the modules folder through --modules, ahead of the caller's arguments.
  std::vector<std::string> argv = {n.node, n.script, "--modules", n.modules};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.env = std::move(env);
  auto r = platform::runProcess(argv, opts);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  auto out = nlohmann::ordered_json::parse(r->out, nullptr, false);
  // The parsed value is still returned, and it is a discarded value when the output is not JSON.
  if (!out.is_object())
    ADD_FAILURE() << "exit " << r->exitCode << "\n" << r->out << "\n" << r->err;
  return out;
}

} // namespace testsupport
