// The chat's dialogs on a real terminal (a private tmux server) against the fake service: the
// permissions list saves its choice, and an answer proposing an issue opens the follow-up list,
// whose choice opens the issue through the service.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "chat_session.h"

namespace {

using testsupport::Answer;

TEST(ChatDialogsSession, PermissionsAndIssueFollowUp) {
  if (!chattest::tmuxReady())
    GTEST_SKIP() << "tmux is not installed";
  chattest::ChatSession chat;
  testsupport::FakeService& svc = chat.svc;
  svc.on("POST", "/v1/scm/execute", Answer::json(R"({"output":"Issue #7 opened"})"));
  nlohmann::json answer = {
      {"generated_text", "## Title\nLogin\n\n## Problem\nNo login yet.\nRuntime Plan\n- 1"},
      {"model", "m1"},
      {"response_id", "r1"},
      {"intent", "implement"},
      {"proposed_actions",
       {{{"type", "scm_proposal"},
         {"command", "create_issue"},
         {"description", "open an issue"},
         {"suggested_title", "Add login"},
         {"suggested_description", "Adds login..."}}}}};
  svc.on("POST", "/v1/skills/execute",
         Answer::stream({"event: done\ndata: " + answer.dump() + "\n\n"}));

  chattest::ChatStart how;
  how.env = {"PATH=/usr/bin:/bin"};
  testsupport::Tmux& tmux = chat.start(how);
  ASSERT_TRUE(chattest::chatReady(tmux));

  // The first Enter completes the highlighted suggestion, the second submits.
  tmux.type("/permissions");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.waitForText("Update Model Permissions")) << tmux.pane();
  EXPECT_NE(tmux.pane().find("Current: Default"), std::string::npos) << tmux.pane();
  chattest::readTheDialog();
  tmux.keys("2");
  ASSERT_TRUE(tmux.waitForText("Model permissions updated: Full Access")) << tmux.pane();
  EXPECT_EQ(chat.home.readQuorvel("model_permissions"), "full_access\n");

  tmux.type("plan the login");
  ASSERT_TRUE(tmux.waitForText("Plan Completed! What's next?")) << tmux.pane();
  EXPECT_NE(tmux.pane().find("1. ❯ Create issue: Add login"), std::string::npos) << tmux.pane();
  EXPECT_NE(tmux.pane().find("2.   Finish and return to chat"), std::string::npos) << tmux.pane();
  chattest::readTheDialog();
  tmux.key("Enter");
  ASSERT_TRUE(tmux.waitForText("Issue #7 opened")) << tmux.pane();
  auto reqs = svc.requestsTo("POST", "/v1/scm/execute");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(
      nlohmann::json::parse(reqs[0].body).value("command", ""),
      R"(create_issue --title "Add login" --body "## Title\nLogin\n\n## Problem\nNo login yet.")");

  tmux.type("/exit");
  tmux.key("Enter");
  ASSERT_TRUE(tmux.waitFor([&] { return tmux.format("#{alternate_on}") == "0"; }));
}

} // namespace
