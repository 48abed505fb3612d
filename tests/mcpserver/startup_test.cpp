// Start-up failures that end `run` before any transport serves, and the tool catalogue's
// registration order.
#include <gtest/gtest.h>

#include "auth/config.h"
#include "mcpserver/server.h"
#include "mcpserver/status.h"
#include "mcpserver/tools.h"
#include "support/temp_home.h"

namespace mcpserver {
namespace {

using testsupport::ScopedEnv;

// The URL is trimmed but otherwise kept, trailing slash included. An empty or whitespace-only URL
// is refused.
TEST(RequireAPIURL, TrimsOrRefusesBlank) {
  EXPECT_EQ(requireAPIURL("  http://x:1/ \n").value(), "http://x:1/");
  for (const char* blank : {"", " \t\n"}) {
    auto r = requireAPIURL(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mcp api url is empty");
  }
}

// The URL is checked before the API key, so with no key anywhere the URL error still wins on both
// transports.
TEST(Run, BlankURLFailsBeforeTheKeyLookup) {
  // A temporary home plus an unset QUORVEL_API_KEY leaves no key for the lookup to find.
  testsupport::TempHome home; // no key anywhere
  ScopedEnv h("HOME", home.str());
  ScopedEnv k("QUORVEL_API_KEY", std::nullopt);
  for (const char* transport : {"stdio", "http"}) {
    auto r = run("dev", "   ", transport, "", "", "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mcp api url is empty");
  }
}

// Both entry points pass the key lookup's own error through unchanged and stop before any
// bootstrap starts.
TEST(Run, MissingKeyGivesTheLookupsError) {
  testsupport::TempHome home;
  ScopedEnv h("HOME", home.str());
  ScopedEnv k("QUORVEL_API_KEY", std::nullopt);
  // The expected message is taken from auth::GetAPIKey itself, so the test follows that function's
  // wording.
  auto want = auth::GetAPIKey();
  ASSERT_FALSE(want);
  // Bootstrap state is process-wide, so it is reset first; otherwise another test's StartedAt
  // would break the last check.
  setBootstrapState({});

  auto stdio = mcpserver::Run("dev", "http://127.0.0.1:1");
  ASSERT_FALSE(stdio);
  EXPECT_EQ(stdio.error().message(), want.error().message());
  auto http = RunHTTP("dev", "http://127.0.0.1:1", "127.0.0.1:0", "/mcp", "tok");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), want.error().message());
  EXPECT_EQ(currentBootstrapStatus().StartedAt, "") << "no bootstrap ran";
}

// Without a token nothing is asked of the service and nothing written: the bootstrap never runs.
TEST(RunHTTP, BlankTokenFailsBeforeTheBootstrap) {
  testsupport::TempHome home;
  ScopedEnv h("HOME", home.str());
  ScopedEnv k("QUORVEL_API_KEY", "k");
  setBootstrapState({});
  // The padded URL is accepted after trimming and a key is set, which leaves the blank token as
  // the only failure.
  auto r = RunHTTP("dev", " http://127.0.0.1:1 ", "127.0.0.1:0", "/mcp", "  ");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("bearer token"), std::string::npos);
  EXPECT_EQ(currentBootstrapStatus().StartedAt, "") << "no bootstrap ran";
  // The state is reset again so that later tests see an empty record.
  setBootstrapState({});
}

// The exact order of the catalogue is pinned here. Adding, removing or moving a tool means
// updating this list.
TEST(ToolCatalogue, RegistrationOrder) {
  std::vector<std::string> names;
  for (const auto& t : toolCatalogue())
    names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"quorvel_sync",
                                             "quorvel_write_back",
                                             "quorvel_status",
                                             "quorvel_usage",
                                             "quorvel_rules",
                                             "quorvel_session_bootstrap_status",
                                             "quorvel_persona",
                                             "quorvel_get_persona",
                                             "quorvel_watch_start",
                                             "quorvel_watch_stop",
                                             "quorvel_memory_write",
                                             "quorvel_memory_list",
                                             "quorvel_memory_search",
                                             "quorvel_context",
                                             "quorvel_graph",
                                             "quorvel_callers",
                                             "quorvel_callees",
                                             "quorvel_impact",
                                             "quorvel_changes",
                                             "quorvel_changes_file",
                                             "quorvel_changes_summary",
                                             "quorvel_org_summary",
                                             "quorvel_org_graph",
                                             "quorvel_org_endpoints",
                                             "quorvel_org_dependencies",
                                             "quorvel_org_search",
                                             "quorvel_org_impact",
                                             "quorvel_skills_list",
                                             "quorvel_workflows_list",
                                             "quorvel_skill_execute",
                                             "quorvel_execute_command"}));
}

} // namespace
} // namespace mcpserver
