// The model, permission-mode and persona dialogs: preselection, keys, what a choice saves and
// sets, its reply, and the boxes.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "chat_fixture.h"
#include "cmd/chat/dialogs.h"
#include "platform/terminal/width.h"

namespace {

using namespace chattest;
using KT = term::KeyType;

using Dialogs = ChatFixture;

// Sends `k`; when the dialog answers with a command, runs it and delivers its message.
void press(ChatFixture& f, const term::KeyMsg& k) {
  // The command's message goes back through send, as the terminal program would deliver it; a null
  // command means the key started no follow-up work.
  if (term::Cmd c = f.send(k))
    f.send(c());
}

// The same digit as a typed key but marked as pasted; the model cases expect a pasted digit to
// leave the highlight where it was and choose nothing.
term::KeyMsg pasted(std::string text) {
  term::KeyMsg k = typed(std::move(text));
  k.key.paste = true;
  return k;
}

// Each '─' is one column wide but several bytes, so the result is compared as text with the box's
// top row, never by byte count.
std::string rule(size_t columns) {
  std::string out;
  for (size_t i = 0; i < columns; ++i)
    out += "─";
  return out;
}

// The dialogs open through their commands.
void openModels(ChatFixture& f) {
  // ASSERT inside a void helper only returns from the helper, so a test that calls it keeps
  // running after a failure here.
  EXPECT_FALSE(f.m->handleInput("/models"));
  ASSERT_EQ(f.m->state, cmd::approvalModel);
}
void openPermissions(ChatFixture& f) {
  EXPECT_FALSE(f.m->handleInput("/permissions"));
  ASSERT_EQ(f.m->state, cmd::approvalPermissions);
}

// Replies are searched in the model's content with escape sequences removed, so styling cannot
// split the expected words.
std::string transcript(const ChatFixture& f) {
  return plain(f.m->content);
}

cmd::AgentProfile profile(std::string slug, std::string name, std::string description) {
  cmd::AgentProfile p;
  p.Slug = std::move(slug);
  p.Name = std::move(name);
  p.Description = std::move(description);
  return p;
}

// The configured name is matched ignoring case and outer blanks ("  GPT-4O-MINI " highlights 1),
// and an empty or unknown name falls back to 0; the state is reset by hand so each opening starts
// from no dialog.
TEST_F(Dialogs, ModelDialogHighlightsTheConfiguredModel) {
  struct Case {
    std::string configured;
    int choice;
  };
  for (const Case& c : std::vector<Case>{
           {"gpt-4o", 2}, {"  GPT-4O-MINI ", 1}, {"", 0}, {"llama3", 5}, {"unknown-model", 0}}) {
    m->config.Model = c.configured;
    openModels(*this);
    EXPECT_EQ(m->modelOptions.size(), 6u);
    EXPECT_EQ(m->modelChoice, c.choice) << c.configured;
    m->state = cmd::approvalNone;
  }
}

TEST_F(Dialogs, ModelDialogKeysMoveWrapAndPickByDigit) {
  struct Case {
    std::string name;
    int start;
    term::KeyMsg key;
    int choice;     // highlight afterwards
    bool confirmed; // the dialog closed with a choice
  };
  // Six options, 0 to 5: Down from 5 wraps to 0 and Up from 0 wraps to 5. Digits count from 1, so
  // "5" picks index 4, while "7", "0", a letter or a pasted digit change nothing. A key counts as
  // confirmed when send returns a command.
  const std::vector<Case> cases = {
      {"down", 2, key(KT::Down), 3, false},
      {"tab", 2, key(KT::Tab), 3, false},
      {"down wraps to the first", 5, key(KT::Down), 0, false},
      {"up wraps to llama3", 0, key(KT::Up), 5, false},
      {"digit beyond the list", 2, typed("7"), 2, false},
      {"zero", 2, typed("0"), 2, false},
      {"a letter", 2, typed("x"), 2, false},
      {"a pasted digit", 2, pasted("5"), 2, false},
      {"digit 5", 2, typed("5"), 4, true},
      {"enter", 3, key(KT::Enter), 3, true},
  };
  for (const Case& c : cases) {
    m->config.Model = "auto";
    openModels(*this);
    m->modelChoice = c.start;
    // Copied before the key because a confirmed choice empties modelOptions, which the check after
    // it still indexes.
    std::vector<std::string> models = m->modelOptions;
    // send moves the fake clock past kDialogSettle for Enter and digits, so these keys count as
    // coming after the dialog settled.
    term::Cmd out = send(c.key);
    EXPECT_EQ(static_cast<bool>(out), c.confirmed) << c.name;
    if (c.confirmed) {
      EXPECT_EQ(m->state, cmd::approvalNone) << c.name;
      EXPECT_EQ(m->config.Model, models[static_cast<size_t>(c.choice)]) << c.name;
    } else {
      EXPECT_EQ(m->state, cmd::approvalModel) << c.name;
      EXPECT_EQ(m->modelChoice, c.choice) << c.name;
    }
  }
}

TEST_F(Dialogs, ChosenModelIsSavedAppliedAndReported) {
  m->config.Model = "gpt-4o";
  openModels(*this);
  // "5" chooses the fifth of six options; both the model's and the run client's configuration must
  // take it, and the file holds the name plus a newline.
  press(*this, typed("5"));

  EXPECT_EQ(home.read(".quorvel/model"), "claude-3-5-sonnet-20240620\n");
  EXPECT_EQ(home.mode(".quorvel/model"), 0644u);
  EXPECT_EQ(home.mode(".quorvel"), 0755u);
  EXPECT_EQ(m->config.Model, "claude-3-5-sonnet-20240620");
  EXPECT_EQ(client->config().Model, "claude-3-5-sonnet-20240620");
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(m->modelOptions.empty());
  EXPECT_TRUE(base::contains(transcript(*this), "Active model set to claude-3-5-sonnet-20240620"));
}

TEST_F(Dialogs, FailedSavesCloseTheDialogAndChangeNothing) {
  // A file where the settings folder should be makes every save fail.
  std::filesystem::remove_all(home.quorvelDir());
  home.write(".quorvel", "not a folder");

  m->config.Model = "gpt-4o";
  openModels(*this);
  press(*this, key(KT::Enter));
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(m->modelOptions.empty());
  EXPECT_EQ(m->config.Model, "gpt-4o");
  // The client still has the "auto" it was built with, so the failed save never reached it, while
  // the model kept its own gpt-4o.
  EXPECT_EQ(client->config().Model, "auto");
  EXPECT_TRUE(base::contains(transcript(*this), "Error saving model: "));

  // The permissions dialog fails the same way against the file and also closes, keeping "default".
  openPermissions(*this);
  press(*this, typed("2"));
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_EQ(m->config.Permissions, "default");
  EXPECT_TRUE(base::contains(transcript(*this), "Error saving permissions: "));
}

TEST_F(Dialogs, PermissionChoicesAreSavedAndReported) {
  struct Case {
    std::string configured;
    int preselected;
    term::KeyMsg key;
    std::string saved; // file content; "" when nothing is chosen
    std::string reply;
  };
  // " FULL_ACCESS " preselects Full Access, so matching ignores case and blanks. "1" picks
  // Default, and "3", beyond the two options, leaves the dialog open with no file written.
  const std::vector<Case> cases = {
      {"default", 0, typed("2"), "full_access\n", "Model permissions updated: Full Access"},
      {" FULL_ACCESS ", 1, typed("1"), "default\n", "Model permissions updated: Default"},
      {"full_access", 1, key(KT::Enter), "full_access\n", "Model permissions updated: Full Access"},
      {"default", 0, typed("3"), "", ""},
  };
  for (const Case& c : cases) {
    // Removed each round so the no-choice case can check that nothing was written.
    std::filesystem::remove(home.quorvel("model_permissions"));
    m->config.Permissions = c.configured;
    openPermissions(*this);
    EXPECT_EQ(m->permissionsChoice, c.preselected) << c.configured;
    press(*this, c.key);
    if (c.saved.empty()) {
      EXPECT_EQ(m->state, cmd::approvalPermissions);
      EXPECT_FALSE(home.exists(".quorvel/model_permissions"));
      m->state = cmd::approvalNone;
      continue;
    }
    EXPECT_EQ(m->state, cmd::approvalNone);
    EXPECT_EQ(home.read(".quorvel/model_permissions"), c.saved);
    EXPECT_EQ(home.mode(".quorvel/model_permissions"), 0644u);
    // The configuration takes the saved word without its newline, and the reply must be the last
    // text of the transcript.
    EXPECT_EQ(m->config.Permissions, base::trimSpace(c.saved));
    EXPECT_TRUE(base::hasSuffix(base::trimSpace(transcript(*this)), c.reply)) << c.reply;
  }
  // The run client's own configuration keeps its mode.
  EXPECT_EQ(client->config().Permissions, "default");
}

// Every dialog that sets something is answered only by a key that came once it was on the
// screen and settled: Enter or a digit that came before, handled a second later, does nothing;
// Esc, whenever it came, closes it.
TEST_F(Dialogs, OnlyAKeyThatCameAfterTheDialogSettledAnswersIt) {
  using namespace std::chrono_literals;
  // Each case opens its dialog, then sends the same answering key stamped before and after the
  // settle.
  struct Case {
    std::string name;
    void (*open)(ChatFixture&);
    term::KeyMsg answer;
    cmd::approvalState state;
  };
  const std::vector<Case> cases = {
      {"permissions", openPermissions, typed("2"), cmd::approvalPermissions},
      {"permissions", openPermissions, key(KT::Enter), cmd::approvalPermissions},
      {"model", openModels, typed("5"), cmd::approvalModel},
      {"persona",
       [](ChatFixture& f) {
         // The persona dialog opens when a list of profiles arrives, here a single one.
         f.send(cmd::personaListMsg{{profile("dev", "Developer", "writes code")}, false});
       },
       typed("1"), cmd::approvalPersona},
  };
  // cameAfter stamps when the key arrived; the model judges it by that stamp, not by when update
  // handles it.
  auto cameAt = [](term::KeyMsg k, base::Clock::time_point at) {
    k.cameAfter = at;
    return k;
  };
  for (const Case& c : cases) {
    c.open(*this);
    ASSERT_EQ(m->state, c.state) << c.name;
    (void)m->view();
    const auto shown = clock->now();
    // shown reports when the dialog settles, kDialogSettle after the time it was drawn.
    EXPECT_EQ(m->shown(shown), shown + cmd::kDialogSettle) << c.name;
    clock->advance(1s);
    // Handled a second later, but stamped 100ms after drawing, the key predates the settle and is
    // ignored.
    EXPECT_FALSE(m->update(cameAt(c.answer, shown + 100ms))) << c.name;
    EXPECT_EQ(m->state, c.state) << c.name << ": a key from before the settle answered it";
    clock->advance(500ms);
    // Stamped 1.4s after drawing (1.5s elapsed minus 100ms), the key answers the dialog.
    term::Cmd reply = m->update(cameAt(c.answer, clock->now() - 100ms));
    EXPECT_EQ(m->state, cmd::approvalNone) << c.name;
    if (reply)
      send(reply());
    // Esc closes at once, whenever it came.
    c.open(*this);
    (void)m->view();
    (void)m->shown(clock->now());
    // An Esc stamped a second before drawing still closes the dialog and starts no work.
    EXPECT_FALSE(m->update(cameAt(key(KT::Esc), clock->now() - 1s)));
    EXPECT_EQ(m->state, cmd::approvalNone) << c.name;
  }
}

// After a stop and a continue the dialog is on the screen again only once redrawn: a key that
// came before that, or before the settle after it, answers nothing, though the dialog had
// settled long before the stop.
TEST_F(Dialogs, AfterAContinueTheDialogSettlesAgainFromItsRedrawing) {
  using namespace std::chrono_literals;
  auto cameAt = [](term::KeyMsg k, base::Clock::time_point at) {
    k.cameAfter = at;
    return k;
  };
  openPermissions(*this);
  (void)m->view();
  (void)m->shown(clock->now());
  // The dialog settled long ago; screenLost makes the next redraw count as a new display.
  clock->advance(5s);
  m->screenLost();
  clock->advance(2s); // stopped meanwhile
  // Two seconds after the loss and before any redraw, a digit answers nothing.
  EXPECT_FALSE(m->update(cameAt(typed("2"), clock->now() - 10ms)));
  EXPECT_EQ(m->state, cmd::approvalPermissions) << "before the redrawing";
  clock->advance(100ms);
  (void)m->view();
  const auto redrawn = clock->now();
  EXPECT_EQ(m->shown(redrawn), redrawn + cmd::kDialogSettle);
  clock->advance(1s);
  // The settle restarts from the redraw, so Enter at redrawn+100ms is too early even though the
  // dialog was first shown seconds before.
  EXPECT_FALSE(m->update(cameAt(key(KT::Enter), redrawn + 100ms)));
  EXPECT_EQ(m->state, cmd::approvalPermissions) << "before its settle";
  clock->advance(1s);
  // Stamped 10ms before now, 2s after the redraw, the digit is accepted.
  term::Cmd reply = m->update(cameAt(typed("2"), clock->now() - 10ms));
  EXPECT_EQ(m->state, cmd::approvalNone);
  if (reply)
    send(reply());
}

TEST_F(Dialogs, PermissionsHighlightWrapsBothWays) {
  openPermissions(*this);
  // Two options: Up from 0 wraps to 1, and Tab from 1 wraps back to 0.
  send(key(KT::Up));
  EXPECT_EQ(m->permissionsChoice, 1);
  send(key(KT::Tab));
  EXPECT_EQ(m->permissionsChoice, 0);
}

TEST_F(Dialogs, PersonaChoiceSetsTheClientsProfileAndIsMarkedActiveNextTime) {
  std::vector<cmd::AgentProfile> four = {
      profile("dev", "Developer", "writes code"), profile("rev", "Reviewer", "reads code"),
      profile("ops", "Operator", "runs things"), profile("doc", "Writer", "writes docs")};
  send(cmd::personaListMsg{four, false});
  ASSERT_EQ(m->state, cmd::approvalPersona);
  // With no persona chosen yet, the box names org-default as current.
  EXPECT_TRUE(base::contains(plain(m->renderPersonaPrompt()), "Current: org-default"));

  // A digit beyond the four profiles neither chooses nor starts work.
  EXPECT_FALSE(send(typed("5")));
  EXPECT_EQ(m->state, cmd::approvalPersona);

  // "2" picks the Reviewer, index 1; the choice goes only to the run client, and no settings file
  // is written.
  press(*this, typed("2"));
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_TRUE(m->personaOptions.empty());
  EXPECT_EQ(client->config().AgentProfileSlug, "rev");
  EXPECT_TRUE(base::contains(transcript(*this), "✅ Active persona set to Reviewer (rev)"));
  EXPECT_FALSE(home.exists(".quorvel/agent_profile"));

  // The same list again preselects the active slug and marks only that line [ACTIVE].
  send(cmd::personaListMsg{four, false});
  EXPECT_EQ(m->personaChoice, 1);
  std::string box = plain(m->renderPersonaPrompt());
  EXPECT_TRUE(base::contains(box, "Current: rev"));
  EXPECT_TRUE(base::contains(box, "❯  2. rev: reads code [ACTIVE]"));
  EXPECT_TRUE(base::contains(box, "   1. dev: writes code "));
  EXPECT_EQ(base::contains(box, "dev: writes code [ACTIVE]"), false);
}

TEST_F(Dialogs, EmptyListsCloseOnTheFirstKey) {
  // An empty list still opens the dialog; any first key closes it without writing to the
  // transcript.
  send(cmd::personaListMsg{{}, false});
  ASSERT_EQ(m->state, cmd::approvalPersona);
  std::string before = m->content;
  EXPECT_FALSE(send(typed("x")));
  EXPECT_EQ(m->state, cmd::approvalNone);
  EXPECT_EQ(m->content, before);

  // The model dialog is forced open with no options, and a Down closes it in the same way.
  m->state = cmd::approvalModel;
  m->modelOptions.clear();
  EXPECT_FALSE(send(key(KT::Down)));
  EXPECT_EQ(m->state, cmd::approvalNone);
}

TEST_F(Dialogs, BoxesHaveTheirWidthAreCentredAndShowTheOptions) {
  struct Case {
    std::string name;
    std::function<void()> open;
    std::function<std::string()> render;
    size_t boxWidth;
    std::vector<std::string> lines; // expected somewhere in the box
  };
  const std::vector<Case> cases = {
      {"model",
       [&] {
         m->config.Model = "gpt-4o";
         openModels(*this);
       },
       [&] { return m->renderModelPrompt(); },
       72,
       {"Update Model", "Current: gpt-4o", "  2.   gpt-4o-mini", "  3. ❯ gpt-4o",
        "Use ↑/↓ and Enter (or 1-6). Esc to cancel."}},
      {"permissions",
       [&] {
         m->config.Permissions = "full_access";
         openPermissions(*this);
       },
       [&] { return m->renderPermissionsPrompt(); },
       92,
       {"Update Model Permissions", "Current: Full Access", "    1. Default (current): Rivez",
        " ❯  2. Full Access: Rivez", "Use ↑/↓ and Enter (or 1-2). Esc to cancel."}},
  };
  // At 120 columns the margins follow from the box width: the model box of 72 leaves 24 on each
  // side, the permissions box of 92 leaves 14.
  send(term::WindowSizeMsg{120, 40});
  for (const Case& c : cases) {
    c.open();
    // plainTrimmed suits the content checks, while the rows below keep their padding so the full
    // width of 120 can be measured.
    std::string box = plainTrimmed(c.render());
    for (const auto& l : c.lines)
      EXPECT_TRUE(base::contains(box, l)) << c.name << ": " << l << "\n" << box;
    auto rows = term::splitLines(plain(c.render()));
    ASSERT_EQ(term::stringWidth(rows.front()), 120u) << c.name << "\n" << plain(c.render());
    size_t margin = (120 - c.boxWidth) / 2;
    // Left margin, a corner, width-2 rules and a corner, then blanks up to 120 columns.
    EXPECT_EQ(rows.front(), std::string(margin, ' ') + "╭" + rule(c.boxWidth - 2) + "╮" +
                                std::string(120 - margin - c.boxWidth, ' '))
        << c.name;
    EXPECT_TRUE(base::contains(rows.back(), "╰")) << c.name;
    m->state = cmd::approvalNone;
  }
}

TEST_F(Dialogs, OutsideTextInTheBoxesAndRepliesIsNeutralised) {
  // Each profile field carries a title-setting, a screen-clearing or a colour sequence that must
  // not reach the box or the reply.
  send(cmd::personaListMsg{{profile("ev\x1b]0;x\x07il", "N\x1b[2Jame", "d\x1b[31mesc")}, false});
  std::string box = m->renderPersonaPrompt();
  EXPECT_FALSE(base::contains(box, "\x1b]"));
  EXPECT_FALSE(base::contains(box, "\x1b[2J"));
  EXPECT_FALSE(base::contains(box, "\x1b[31m"));
  // Enter picks the only profile, so its name appears in the reply.
  press(*this, key(KT::Enter));
  EXPECT_FALSE(base::contains(m->content, "\x1b[2J"));
  EXPECT_FALSE(base::contains(m->content, "\x1b]"));
  // After stripping, the name's printable remainder stays in the reply, so neutralising drops the
  // escape without dropping the text after it.
  EXPECT_TRUE(base::contains(transcript(*this), "Active persona set to N[2Jame"));
}

} // namespace
