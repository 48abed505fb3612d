/*
 * Holds the chat's screen state and drives it. init starts the spinner, the persona listing and
 * the three catalogue requests; update then sends each arriving message to its handler. All
 * transcript text goes through appendContent, which keeps the viewport showing exactly `content`.
 * An agent answer passes through handleAgentResult, which records its figures and shows it, then
 * proposes actions, opens a code-edit review or finishes the task by promoting the sandbox.
 * Sandbox work runs as background local work that owns the sandbox until its message hands it
 * back, and handleKey swallows keys meanwhile.
 */
#include "cmd/chat/model.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/chat/approvals.h"
#include "cmd/chat/system_commands.h"
#include "cmd/run/intent.h"
#include "cmd/runner/edit_preview.h"
#include "cmd/runner/runner.h"
#include "cmd/runner/styles.h"
#include "cmd/runtime/runtime.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/terminal/renderer.h"
#include "platform/terminal/width.h"

namespace cmd {

namespace term = platform::terminal;

namespace {

constexpr int kCursorColour = 12;
// The viewport gets the window's height less these rows, but never fewer than kTranscriptMinRows.
constexpr int kTranscriptReservedRows = 16;
// The text input is set this many columns narrower than the window.
constexpr int kInputReservedColumns = 10;

// Uses the non-throwing overload, so a folder that can't be read gives an empty string instead of
// an exception.
std::string currentWorkingDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Drops the oldest turns so at most `limit` remain; for example 25 turns with a limit of 20 lose
// the first 5.
void keepLast(std::vector<ChatTurn>& turns, size_t limit) {
  if (turns.size() > limit)
    turns.erase(turns.begin(), turns.end() - static_cast<long>(limit));
}

// Tokens saved by a run, floored at zero: 900 used against an estimate of 700 counts as 0, not
// -200.
int64_t positiveSaving(const RunResponse& r) {
  return std::max<int64_t>(r.EstimatedTokensWithoutQuorvel - r.TokensUsed, 0);
}

} // namespace

// workingDirectory and gitBranch receive the functions currentWorkingDirectory and getGitBranch
// themselves, not their results.
model::model(std::shared_ptr<Client> c, std::shared_ptr<CommandRegistry> r, bool mode, Config cfg,
             std::filesystem::path workspace)
    : spinner(term::Spinner::dot()), registry(std::move(r)), client(std::move(c)),
      config(std::move(cfg)), chatMode(mode), sandbox(client.get(), std::move(workspace)),
      clock(base::systemClock()), workingDirectory(currentWorkingDirectory),
      gitBranch(getGitBranch) {
  textInput.setPlaceholder("Type what you want");
  textInput.focus();
  textInput.setCharLimit(kChatInputLimit);
  textInput.setTextStyle(term::Style().foreground(kResultColour));
  textInput.setPlaceholderStyle(term::Style().foreground(kDimColour));
  textInput.setCursorColour(kCursorColour);
  viewport.setContent(kWelcomeLine);
  spinner.style(term::Style().foreground(kAccentColour));
}

model initialModel(std::shared_ptr<Client> client, std::shared_ptr<CommandRegistry> registry,
                   bool chatMode, Config config, std::filesystem::path workspace) {
  return model(std::move(client), std::move(registry), chatMode, std::move(config),
               std::move(workspace));
}

// With no client only the spinner starts. With one, the persona listing, the three catalogue
// requests and a deadline tick are batched with it, so none of them delays the first screen.
Cmd model::init() {
  std::shared_ptr<Client> c = client;
  std::vector<Cmd> cmds{spinner.tick()};
  if (c) {
    cmds.push_back([c]() -> Msg {
      auto profiles = c->ListAgentProfiles(term::commandContext());
      // A failed listing at start is silent: the empty message matches no branch in update's chain
      // of message types.
      if (!profiles)
        return {};
      // Marked as the initial listing, so update only takes the default persona from it and opens
      // no dialog.
      return personaListMsg{std::move(*profiles), true};
    });
    // The screen comes up at once; the service's commands join the catalogue as they arrive.
    for (Cmd& request : catalogueRequests())
      cmds.push_back(std::move(request));
    // When this tick fires, update gives up every list still awaited; lists already answered are
    // not touched.
    cmds.push_back(term::tick(
        kCatalogueTimeout, [](auto) { return Msg(catalogueDeadlineMsg{}); }, clock));
  }
  return term::batch(std::move(cmds));
}

// Marks all three lists awaited and returns one command per list. Each command answers with a
// catalogueMsg holding either that list or the error.
std::vector<Cmd> model::catalogueRequests() {
  std::shared_ptr<Client> c = client;
  if (!c)
    return {};
  // Indexed by the catalogueList value, as kCatalogueNames is, so handleCatalogue and the deadline
  // can find each list's flag.
  catalogueAwaited = {true, true, true};
  auto request = [c](catalogueList list) -> Cmd {
    return [c, list] {
      // Each request also gets its own kCatalogueTimeout, on top of the shared deadline tick.
      auto ctx = base::withTimeout(term::commandContext(), kCatalogueTimeout);
      catalogueMsg m{list, {}, {}, {}, {}};
      // Stores the list on success and the error otherwise; handleCatalogue looks at err before
      // any list.
      auto keep = [&m](auto r, auto& into) {
        if (r)
          into = std::move(*r);
        else
          m.err = r.error();
      };
      switch (list) {
      case catalogueList::skills:
        keep(c->ListSkills(ctx), m.skills);
        break;
      case catalogueList::systemCommands:
        keep(c->ListSystemCommands(ctx), m.systemCommands);
        break;
      case catalogueList::workflows:
        keep(c->ListWorkflows(ctx), m.workflows);
        break;
      }
      return Msg(std::move(m));
    };
  };
  return {request(catalogueList::skills), request(catalogueList::systemCommands),
          request(catalogueList::workflows)};
}

namespace {
constexpr std::string_view kCatalogueNames[] = {"skills", "system commands", "workflows"};
} // namespace

// After this, a late answer for the list is ignored by handleCatalogue because its flag is false.
void model::catalogueGivenUp(catalogueList list, std::string_view cause) {
  catalogueAwaited[static_cast<size_t>(list)] = false;
  appendStyled(dimStyle(), fmt::format("Could not load the service's {} ({}); the built-in "
                                       "commands work",
                                       kCatalogueNames[static_cast<size_t>(list)], cause));
}

// Adds one answered list to the registry and shows any warnings it returns. A failed answer gives
// the list up instead.
Cmd model::handleCatalogue(const catalogueMsg& m) {
  const auto at = static_cast<size_t>(m.list);
  if (!catalogueAwaited[at] || !registry)
    return {}; // given up already: a late answer changes nothing
  if (m.err) {
    catalogueGivenUp(m.list, m.err->message());
    return {};
  }
  // Cleared before the registry is changed, so the deadline tick can no longer give this list up.
  catalogueAwaited[at] = false;
  std::vector<std::string> warnings;
  switch (m.list) {
  case catalogueList::skills:
    warnings = registry->AddSkills(m.skills);
    break;
  case catalogueList::systemCommands:
    registry->AddSystemCommands(m.systemCommands);
    break;
  case catalogueList::workflows:
    warnings = registry->AddWorkflows(m.workflows);
    break;
  }
  for (const std::string& w : warnings)
    appendStyled(dimStyle(), w);
  // Recomputed so that a slash word already in the input offers the new commands at once.
  refreshSuggestions();
  return {};
}

// True while any of the three lists is still awaited.
bool model::catalogueLoading() const {
  return std::ranges::any_of(catalogueAwaited, [](bool b) { return b; });
}

// ---------------------------------------------------------------------------------------
// Shared operations

void model::appendContent(std::string_view text) {
  // The viewport is always given the whole of `content`, so `content` is the transcript's only
  // source.
  content += text;
  viewport.setContent(content);
}

void model::appendStyled(const term::Style& style, std::string_view text) {
  // Notices wrap at the window's width as answers do: the transcript cuts what is wider.
  std::string clean = base::stripTerminalControls(text);
  // width stays 0 until the first WindowSizeMsg; until then notices are not wrapped.
  if (width > 0)
    clean = term::wrapText(clean, static_cast<size_t>(width));
  appendContent("\n" + style.render(clean));
}

term::Style model::resultStyle() const {
  // One column of padding on each side. A width of 80 gives a 78-column block; at a width of 4 or
  // less no width is set.
  term::Style s = term::Style().foreground(kResultColour).padding(0, 1);
  if (width - 2 > 2)
    s.width(width - 2);
  return s;
}

void model::appendResult(std::string_view text) {
  // An address to open by hand is never broken by the wrapping: too long for the window, it
  // fills whole rows that the terminal wraps into each other, so it is copied as one line.
  const std::string clean = base::stripTerminalControls(text);
  // Columns available to a line: the window's width less 4, floored at 0. A width of 60 gives 56.
  const size_t room = static_cast<size_t>(std::max(width - 4, 0));
  std::vector<std::string> lines = term::splitLines(clean);
  // A line is folded only when it starts with kOpenManuallyPrefix and is wider than `room`; at
  // width 0 nothing folds.
  auto folded = [&](const std::string& line) {
    return width > 0 && base::hasPrefix(line, kOpenManuallyPrefix) &&
           term::stringWidth(line) > room;
  };
  // The common case: no such line, so the whole text takes the usual styled, wrapped path.
  if (std::ranges::none_of(lines, folded)) {
    appendStyled(resultStyle(), text);
    return;
  }
  std::vector<std::string> blocks;
  std::vector<std::string> plain;
  // Ordinary lines gathered so far become one result-styled block, which keeps their place between
  // folded lines.
  auto flush = [&] {
    if (!plain.empty())
      blocks.push_back(resultStyle().render(base::join(plain, "\n")));
    plain.clear();
  };
  const term::Style colour = term::Style().foreground(kResultColour);
  for (const std::string& line : lines) {
    if (!folded(line)) {
      plain.push_back(line);
      continue;
    }
    flush();
    std::vector<std::string> rows;
    std::string row;
    size_t used = 0;
    const std::string padded = " " + line; // the result style's left padding
    for (std::string_view rest = padded; !rest.empty();) {
      const auto [rune, size] = base::decodeRune(rest);
      const size_t columns = static_cast<size_t>(term::runeWidth(rune));
      // The row is full, so it ends with kSoftWrap and a new row starts; a rune is never split. At
      // width 10, a 22-column line plus its padding space gives rows of 10, 10 and 3 columns.
      if (used + columns > static_cast<size_t>(width)) {
        rows.push_back(colour.render(row) + std::string(term::kSoftWrap));
        row.clear();
        used = 0;
      }
      row.append(rest.substr(0, size));
      used += columns;
      rest.remove_prefix(size);
    }
    rows.push_back(colour.render(row));
    blocks.push_back(base::join(rows, "\n"));
  }
  flush();
  // The blocks go in through appendContent, not appendStyled, so no further wrapping touches the
  // folded rows.
  appendContent("\n" + base::join(blocks, "\n"));
}

// Ends an action batch: the dialog closes and the pending actions and the auto-approval flag are
// dropped.
void model::finishApproval() {
  state = approvalNone;
  pendingActions.clear();
  autoApprovedBatch = false;
  viewport.gotoBottom();
}

void model::finishEditApproval() {
  state = approvalNone;
  pendingEdits.clear();
  pendingEditIntent.clear();
  pendingEditPreview.clear();
  viewport.gotoBottom();
}

// Counts one more continuation step while the budget allows and returns the step with whether it
// was taken. With a budget of 3, successive calls give (1,true), (2,true), (3,true), (3,false).
std::pair<int64_t, bool> model::advanceRuntimeContinuation() {
  if (runtimeStep < runtimeBudget) {
    ++runtimeStep;
    return {runtimeStep, true};
  }
  return {runtimeStep, false};
}

// Called for each new input, so a task starts at step 0 with the default budget, and its first
// answer may set the budget again.
void model::resetRuntimeContinuation() {
  runtimeStep = 0;
  runtimeBudget = kDefaultRuntimeBudget;
  runtimeBudgetTaken = false;
}

// Marks the chat busy. Until a result clears `executing`, handleKey acts only on the history keys
// and Esc.
void model::startBusy(std::string hint, std::vector<std::string> hints) {
  executing = true;
  execStartedAt = clock->now();
  execHint = std::move(hint);
  execHints = std::move(hints);
}

void model::stopBusy() {
  executing = false;
  execStartedAt.reset();
  execHint.clear();
  execHints.clear();
}

// Resets the sandbox and the verification flag. Processes the sandbox ended are reported once,
// because exchange sets the counter back to 0.
void model::clearTaskSandbox() {
  sandbox.clearTaskSandbox();
  editsFailedVerification = false;
  if (sandbox.endedProcesses > 0)
    appendStyled(dimStyle(), endedProcessesNote(std::exchange(sandbox.endedProcesses, 0)));
}

// Runs when an answer leaves nothing to approve or review: unverified edits are thrown away,
// otherwise the sandbox is promoted.
Cmd model::finishTask() {
  if (editsFailedVerification && !sandbox.taskSandboxDir.empty()) {
    // Edits that failed verification never reach the working folder, whatever the
    // conversation did afterwards.
    appendStyled(dimStyle(), "Sandbox changes discarded: the last code changes failed "
                             "verification.");
    clearTaskSandbox();
    viewport.gotoBottom();
    return {};
  }
  return promoteSandbox();
}

Cmd model::promoteSandbox() {
  viewport.gotoBottom();
  // There is no sandbox, or nothing was written to it. The verification flag is cleared only when
  // no sandbox exists at all.
  if (sandbox.taskSandboxDir.empty() || !sandbox.taskSandboxDirty) {
    if (sandbox.taskSandboxDir.empty())
      editsFailedVerification = false;
    return {}; // nothing to promote
  }
  // The client goes along: the sandbox uploads through it.
  auto progress = std::make_shared<promotionProgress>();
  // Started as non-interruptible work; during a promotion, Esc and Ctrl+C go to askToStopPromotion
  // instead.
  Cmd work = startLocalWork(
      "Promoting the sandbox changes", false,
      [c = client, progress](std::shared_ptr<taskSandbox> sb, base::Context ctx) -> Msg {
        auto summary = sb->promoteTaskSandbox(ctx, progress.get());
        return promotionMsg{sb, std::move(summary)};
      });
  // Set after startLocalWork, which creates localJob with a null promotion. handleKey and
  // askToStopPromotion read the written and planned counters through it.
  localJob->promotion = std::move(progress);
  return work;
}

// Stopping takes two presses. A Ctrl+C within kPromotionStopWindow of the last offer cancels the
// work's context. Esc, or a Ctrl+C that comes later, only offers again and shows the progress.
void model::askToStopPromotion(const term::Key& key) {
  const auto now = clock->now();
  if (key.isCtrl('c') && localJob->stopOfferedAt &&
      now - *localJob->stopOfferedAt <= kPromotionStopWindow) {
    localJob->interrupted = true;
    localJob->ctx.cancel();
    return;
  }
  localJob->stopOfferedAt = now;
  appendStyled(dimStyle(), fmt::format("Promotion in progress: {} of {} files written; press "
                                       "Ctrl+C again to stop it",
                                       localJob->promotion->written.load(),
                                       localJob->promotion->planned.load()));
  viewport.gotoBottom();
}

void model::handlePromotion(const promotionMsg& msg) {
  // The sandbox comes back first, whatever the outcome.
  endLocalWork(msg.sandbox);
  if (!msg.summary) {
    appendStyled(term::Style().foreground(kFailureColour),
                 "Sandbox promotion error: " + msg.summary.error().message());
  } else {
    // With no sandbox left after the promotion, the verification flag is cleared.
    if (sandbox.taskSandboxDir.empty())
      editsFailedVerification = false;
    if (!base::trimSpace(msg.summary->summary).empty())
      appendStyled(dimStyle(), msg.summary->summary);
    if (!msg.summary->syncFailure.empty())
      appendStyled(term::Style().foreground(kFailureColour), msg.summary->syncFailure);
    if (sandbox.endedProcesses > 0)
      appendStyled(dimStyle(), endedProcessesNote(std::exchange(sandbox.endedProcesses, 0)));
  }
  viewport.gotoBottom();
}

// Moves the sandbox into shared ownership by the job and gives the model a new one for the same
// client and workspace. The job's message must hand the owned sandbox back through endLocalWork;
// exceptions become localWorkFailedMsg so that it still returns.
Cmd model::startLocalWork(std::string what, bool interruptible,
                          std::function<Msg(std::shared_ptr<taskSandbox>, base::Context)> job) {
  base::Context ctx = base::withCancel(base::Context::background());
  localJob =
      localWork{std::move(what), ctx, interruptible, false, clock->now(), nullptr, std::nullopt};
  // The work owns the sandbox until its message brings it back, so nothing else touches it
  // meanwhile and a chat that ends first still removes it.
  auto owned = std::make_shared<taskSandbox>(std::move(sandbox));
  sandbox = taskSandbox(owned->client, owned->workspaceRoot);
  return onRunClient([owned, ctx, job = std::move(job)]() -> Msg {
    try {
      return job(owned, ctx);
    } catch (const std::bad_alloc&) {
      return localWorkFailedMsg{owned, "out of memory"};
    } catch (const std::exception& e) {
      return localWorkFailedMsg{owned, e.what()};
    }
  });
}

// Puts the returned sandbox back when there is one (a null pointer keeps the current one), drops
// the job and reports whether the user interrupted it.
bool model::endLocalWork(const std::shared_ptr<taskSandbox>& returned) {
  if (returned)
    sandbox = std::move(*returned);
  const bool interrupted = localJob && localJob->interrupted;
  localJob.reset();
  return interrupted;
}

// ---------------------------------------------------------------------------------------
// History

void model::pushInputHistory(std::string_view text) {
  // Blank input and a repeat of the newest entry are not stored; older duplicates stay.
  std::string t = base::trimSpace(text);
  if (t.empty() || (!history.empty() && history.back() == t))
    return;
  history.push_back(std::move(t));
}

// historyIndex -1 means the draft is being edited. Going up from the draft saves it and starts
// past the end; going down past the newest entry brings the draft back. With 3 entries, Up shows
// index 2, then 1, 0, 0, and Down from 2 returns the draft.
void model::navigateInputHistory(int delta) {
  if (history.empty())
    return;
  if (historyIndex == -1) {
    historyDraft = textInput.value();
    if (delta > 0)
      return;
    historyIndex = static_cast<int>(history.size());
  }
  historyIndex = std::max(historyIndex + delta, 0);
  if (historyIndex >= static_cast<int>(history.size())) {
    historyIndex = -1;
    textInput.setValue(historyDraft);
    return;
  }
  textInput.setValue(history[static_cast<size_t>(historyIndex)]);
}

// ---------------------------------------------------------------------------------------
// Suggestions

void model::dropSuggestions() {
  suggestions.clear();
  selectedIndex = -1;
}

// Suggestions exist only while the input is a single word that starts with "/". The highlight
// starts on the first match and is clamped when the list shrinks: index 4 with 2 matches becomes
// 1.
void model::refreshSuggestions() {
  std::string value = textInput.value();
  if (!base::hasPrefix(value, "/") || value.find(' ') != std::string::npos || !registry) {
    dropSuggestions();
    return;
  }
  suggestions = registry->Search(value);
  if (suggestions.empty()) {
    selectedIndex = -1;
    return;
  }
  if (selectedIndex == -1)
    selectedIndex = 0;
  // A shorter list keeps the highlight inside it.
  selectedIndex = std::min(selectedIndex, static_cast<int>(suggestions.size()) - 1);
}

// Precondition: selectedIndex points at a suggestion, which both callers check. The added space
// makes refreshSuggestions drop the list on the next keystroke.
void model::completeSuggestion() {
  textInput.setValue(suggestions[static_cast<size_t>(selectedIndex)].Name + " ");
  dropSuggestions();
}

// ---------------------------------------------------------------------------------------
// Update

Cmd model::update(const Msg& msg) {
  // Messages are matched by their exact type, in this order; anything unmatched falls through to
  // the text input and the viewport.
  if (auto* tick = std::any_cast<term::SpinnerTickMsg>(&msg))
    return spinner.update(*tick);
  if (auto* m = std::any_cast<createIssueSuccessMsg>(&msg)) {
    state = approvalNone;
    appendStyled(term::Style().foreground(kSuccessColour),
                 "✓ Issue created successfully!\n" + m->output);
    viewport.gotoBottom();
    return {};
  }
  if (auto* m = std::any_cast<createIssueErrorMsg>(&msg)) {
    state = approvalNone;
    appendStyled(errorStyle(), "! " + m->error);
    viewport.gotoBottom();
    return {};
  }
  if (auto* k = std::any_cast<term::KeyMsg>(&msg))
    return handleKey(*k);
  if (auto* m = std::any_cast<agentResultMsg>(&msg))
    return handleAgentResult(*m);
  if (auto* m = std::any_cast<term::WindowSizeMsg>(&msg)) {
    width = m->width;
    height = m->height;
    // A 40-row window gives the transcript 24 rows, unless kTranscriptMinRows is larger.
    viewport.setSize(width, std::max(height - kTranscriptReservedRows, kTranscriptMinRows));
    textInput.setWidth(width - kInputReservedColumns);
    return {};
  }
  if (auto* m = std::any_cast<catalogueMsg>(&msg))
    return handleCatalogue(*m);
  if (std::any_cast<catalogueDeadlineMsg>(&msg)) {
    for (size_t i = 0; i < catalogueAwaited.size(); ++i)
      if (catalogueAwaited[i])
        catalogueGivenUp(static_cast<catalogueList>(i),
                         fmt::format("no answer within {} s", kCatalogueTimeout.count()));
    return {};
  }
  if (auto* m = std::any_cast<personaListMsg>(&msg)) {
    // The organisation's default persona is taken from every listing. Only a listing the user
    // asked for opens the dialog, with the active persona highlighted, or the first one when none
    // matches.
    auto def = std::ranges::find_if(m->profiles, [](const AgentProfile& p) { return p.IsDefault; });
    if (def != m->profiles.end())
      orgDefaultPersona = def->Slug;
    if (m->isInit)
      return {};
    state = approvalPersona;
    personaOptions = m->profiles;
    personaChoice = 0;
    std::string active = client ? client->config().AgentProfileSlug : std::string();
    for (size_t i = 0; i < personaOptions.size(); ++i) {
      if (personaOptions[i].Slug == active) {
        personaChoice = static_cast<int>(i);
        break;
      }
    }
    return {};
  }
  // The compacted turns replace the conversation, and the kept response id is cleared.
  if (auto* m = std::any_cast<compactConversationMsg>(&msg)) {
    executing = false;
    conversation = m->conversation;
    openAIResponseID.clear();
    appendResult(m->output);
    viewport.gotoBottom();
    return {};
  }
  // A system command may change the model or the permissions; the client's model is set as well
  // when there is a client. Neutralised output is appended without the stripping and folding that
  // appendResult does.
  if (auto* m = std::any_cast<commandResultMsg>(&msg)) {
    executing = false;
    if (m->model) {
      if (client)
        client->SetModel(*m->model);
      config.Model = *m->model;
    }
    if (m->permissions)
      config.Permissions = *m->permissions;
    if (m->neutralised)
      appendContent("\n" + resultStyle().render(m->output));
    else
      appendResult(m->output);
    viewport.gotoBottom();
    return {};
  }
  if (auto* m = std::any_cast<reasoningMsg>(&msg)) {
    // The busy hint shows the latest reasoning text in place of the previous hint.
    execHint = m->text;
    return {};
  }
  if (auto* m = std::any_cast<actionRunMsg>(&msg))
    return handleActionRun(*m);
  if (auto* m = std::any_cast<editReviewMsg>(&msg))
    return handleEditReview(*m);
  if (auto* m = std::any_cast<codeEditsAppliedMsg>(&msg))
    return handleCodeEditsApplied(*m);
  if (auto* m = std::any_cast<promotionMsg>(&msg)) {
    handlePromotion(*m);
    return {};
  }
  if (auto* m = std::any_cast<localWorkFailedMsg>(&msg)) {
    // The sandbox comes back as the work left it; the batch or review it belonged to ends.
    endLocalWork(m->sandbox);
    finishApproval();
    appendStyled(errorStyle(), "Error: " + m->error);
    return {};
  }
  if (auto* m = std::any_cast<term::CommandFailedMsg>(&msg)) {
    // A background piece broke off (an agent run, a listing): whatever waited for it stops.
    stopBusy();
    awaitedRun.reset();
    appendStyled(errorStyle(), "Error: " + m->error);
    viewport.gotoBottom();
    return {};
  }
  // Default path: the text area and the scroll view take what they understand.
  Cmd a = textInput.update(msg);
  Cmd b = viewport.update(msg);
  refreshSuggestions();
  return term::batch({std::move(a), std::move(b)});
}

// The checks run in order: local work takes every key, then the history keys, then a busy agent
// run (Esc only), then an open dialog, then quitting and editing.
Cmd model::handleKey(const term::KeyMsg& msg) {
  const term::Key& key = msg.key;
  if (localJob) {
    // During a promotion Esc and Ctrl+C ask first; other interruptible work is cancelled at the
    // first press. Every key is swallowed either way.
    if (localJob->promotion && !localJob->interrupted &&
        (key.type == term::KeyType::Esc || key.isCtrl('c'))) {
      askToStopPromotion(key);
      return {};
    }
    if (localJob->interruptible && (key.type == term::KeyType::Esc || key.isCtrl('c'))) {
      localJob->interrupted = true;
      localJob->ctx.cancel();
    }
    return {};
  }
  // Compared trimmed and lower-cased, and both spellings are accepted.
  std::string name = base::toLower(base::trimSpace(key.toString()));
  if (name == "shift+up" || name == "s-up") {
    navigateInputHistory(-1);
    return {};
  }
  if (name == "shift+down" || name == "s-down") {
    navigateInputHistory(+1);
    return {};
  }

  if (executing) {
    if (key.type == term::KeyType::Esc)
      interruptAgentRun();
    return {};
  }

  if (state != approvalNone) {
    // Esc cancels a dialog unless dialogSeen.viewing is set; in that case it goes to the dialog
    // like any other key.
    if (key.type == term::KeyType::Esc && !dialogSeen.viewing) {
      cancelDialog();
      return {};
    }
    return handleDialogKey(msg);
  }

  if (key.isCtrl('c') || key.isCtrl('d')) {
    quitting = true;
    return term::quit();
  }
  switch (key.type) {
  case term::KeyType::Tab:
    if (!suggestions.empty() && selectedIndex >= 0)
      completeSuggestion();
    return {};
  case term::KeyType::Enter:
    // Enter on a highlighted suggestion only completes it; a second Enter sends the input.
    if (!suggestions.empty() && selectedIndex >= 0) {
      completeSuggestion();
      return {};
    }
    return submitInput();
  case term::KeyType::Esc:
    textInput.reset();
    dropSuggestions();
    historyIndex = -1;
    historyDraft.clear();
    return {};
  case term::KeyType::PgDown:
    viewport.halfPageDown();
    return {};
  case term::KeyType::PgUp:
    if (!viewport.atTop())
      viewport.halfPageUp();
    return {};
  case term::KeyType::End:
    viewport.gotoBottom();
    return {};
  case term::KeyType::Home:
    viewport.gotoTop();
    return {};
  case term::KeyType::Down:
  case term::KeyType::Up:
    moveSuggestionOrScroll(key.type == term::KeyType::Up ? -1 : +1);
    return {};
  default:
    break;
  }
  if (key.paste && key.type == term::KeyType::Runes) {
    takePaste(key);
    return {};
  }
  Cmd a = textInput.update(term::KeyMsg{key});
  Cmd b = viewport.update(term::KeyMsg{key});
  refreshSuggestions();
  return term::batch({std::move(a), std::move(b)});
}

// A paste lands in the input, its line breaks as text; only Enter sends it. A paste that did
// not arrive whole says so, so the user never sends a part believing it is all, and a paste
// longer than a request holds says how much of it will be sent.
void model::takePaste(const term::Key& key) {
  // Counted as the request will count it, with what goes after the input.
  const std::string comment = metricsComment(metrics.get());
  // Whether the input was already over the limit before this paste, so the warning below is given
  // only by the paste that crosses it.
  const bool wasCut = inputCut(base::trimSpace(textInput.value()) + comment).has_value();
  textInput.update(term::KeyMsg{key});
  refreshSuggestions();
  bool said = false;
  if (key.pasteUnfinished) {
    appendStyled(errorStyle(),
                 fmt::format("! The paste did not finish (nothing came for {} s): what arrived "
                             "is in the input, not sent; the rest is added as it comes, or "
                             "press Esc to end it",
                             kPasteQuiet.count()));
    said = true;
  }
  if (key.pasteClosed) {
    appendStyled(errorStyle(), "! The paste was ended: what arrived is in the input, not sent");
    said = true;
  }
  // Said once, when the paste makes the input longer than a request holds.
  if (auto cut = inputCut(base::trimSpace(textInput.value()) + comment); cut && !wasCut) {
    appendStyled(errorStyle(), fmt::format("! Only the first {} characters of the input will be "
                                           "sent: the rest will not reach the agent",
                                           groupThousands(cut->sent)));
    said = true;
  }
  if (said)
    viewport.gotoBottom();
}

// Esc while the agent works: the awaited run is cancelled and its late answer dropped.
void model::interruptAgentRun() {
  // Cancelling the context should end the run with a cancel error, which handleAgentResult drops.
  executing = false;
  if (awaitedRun) {
    awaitedRun->cancel();
    awaitedRun.reset();
  }
  appendStyled(dimStyle(), "! Interrupted by user");
}

// Esc in a dialog: it closes without effect, its pending choices dropped, and says so.
void model::cancelDialog() {
  std::string note;
  switch (state) {
  case approvalAction:
    state = approvalNone;
    pendingActions.clear();
    autoApprovedBatch = false;
    note = "! Approval cancelled";
    break;
  case approvalEdit:
    finishEditApproval();
    note = "! Code edit review cancelled";
    break;
  case approvalModel:
    state = approvalNone;
    modelOptions.clear();
    modelChoice = 0;
    note = "! Model selection cancelled";
    break;
  case approvalPermissions:
    state = approvalNone;
    permissionsChoice = 0;
    note = "! Permissions update cancelled";
    break;
  case approvalPersona:
    state = approvalNone;
    personaOptions.clear();
    personaChoice = 0;
    note = "! Persona selection cancelled";
    break;
  case approvalFollowup:
    state = approvalNone;
    pendingActions.clear();
    note = "! Follow-up actions skipped";
    break;
  case approvalNone:
    break;
  }
  appendStyled(dimStyle(), note);
}

// Any other key of an open dialog goes to that dialog.
Cmd model::handleDialogKey(const term::KeyMsg& msg) {
  // Keys that dialogTakesKey holds back do nothing.
  if (!dialogTakesKey(msg))
    return {};
  const term::Key& key = msg.key;
  switch (state) {
  case approvalAction:
    return handleApprovalKey(key);
  case approvalEdit:
    return handleEditApprovalKey(key);
  case approvalModel:
    return handleModelSelectionKey(key);
  case approvalPermissions:
    return handlePermissionsSelectionKey(key);
  case approvalPersona:
    return handlePersonaSelectionKey(key);
  case approvalFollowup:
    return handleFollowupKey(key);
  case approvalNone:
    break;
  }
  return {};
}

// Enter on the text area: the trimmed text, if any, goes to the history and is run.
Cmd model::submitInput() {
  std::string input = base::trimSpace(textInput.value());
  if (input.empty())
    return {};
  pushInputHistory(input);
  dropSuggestions();
  textInput.reset();
  historyIndex = -1;
  historyDraft.clear();
  return handleInput(std::move(input));
}

// Up and Down move through the suggestions while there are any (wrapping), else scroll a line.
void model::moveSuggestionOrScroll(int delta) {
  if (suggestions.empty()) {
    if (delta < 0)
      viewport.lineUp(1);
    else
      viewport.lineDown(1);
    return;
  }
  // With 3 suggestions, Down from 2 wraps to 0, and Up from 0 or -1 wraps to 2.
  int n = static_cast<int>(suggestions.size());
  if (delta > 0)
    selectedIndex = (selectedIndex + 1) % n;
  else
    selectedIndex = selectedIndex <= 0 ? n - 1 : selectedIndex - 1;
}

// ---------------------------------------------------------------------------------------
// Results

Cmd model::handleAgentResult(const agentResultMsg& msg) {
  // A run the user interrupted: nothing of it is kept, and a newer run may be under way.
  if (msg.err && base::is(*msg.err, base::ErrCanceled()))
    return {};
  // Right under the input's echo, before the answer or the error: the request held only part
  // of the input.
  if (msg.inputCut) {
    // The echo is redrawn before the notice, so the notice sits under the shortened echo.
    redrawEcho(*msg.inputCut);
    appendStyled(errorStyle(), inputCutLine(*msg.inputCut));
  }
  // Any result other than a cancelled run ends the busy state and releases the awaited run.
  executing = false;
  awaitedRun.reset();

  // Recorded even when the run failed, though only a successful answer fixes the task's budget.
  const runtimeState* rs = recordRunFigures(msg);

  if (msg.err) {
    appendStyled(term::Style().foreground(kFailureColour),
                 "Error: " + platform::shownError(*msg.err).message());
    viewport.gotoBottom();
    return {};
  }

  keepAgentAnswer(msg);

  if (std::string plan = renderRuntimePlan(rs); !plan.empty())
    appendStyled(dimStyle(), plan);

  if (msg.metrics)
    appendRunFigures(*msg.metrics);

  // Actions come before edits; agentResultFromRun already empties the actions when edits are
  // present.
  if (!msg.actions.empty())
    return proposeActions(msg.actions, rs);

  if (!msg.edits.empty())
    return reviewCodeEdits(msg);

  return finishTask();
}

// Adds the run's figures to the session's and takes its runtime state (the one in the metrics
// wins over the message's own), which the result returns for the plan and the actions.
const runtimeState* model::recordRunFigures(const agentResultMsg& msg) {
  const runtimeState* rs = msg.runtimeState ? &*msg.runtimeState : nullptr;
  if (msg.metrics) {
    const RunResponse& r = *msg.metrics;
    metrics = msg.metrics;
    totalTokensUsed += r.TokensUsed;
    totalTokensSaved += positiveSaving(r);
    totalLatencyMS += r.LatencyMS;
    lastModel = r.Model;
    // A blank response id keeps the previous one.
    if (std::string id = base::trimSpace(r.ResponseID); !id.empty()) {
      openAIResponseID = id;
      if (client)
        client->setLastOpenAIResponseID(id);
    }
    if (r.RuntimeState)
      rs = &*r.RuntimeState;
  }
  if (rs) {
    // The budget is the task's first answer's; a later answer's step may only move the count
    // forward, so an answer that keeps saying "step 1" cannot continue the task for ever.
    if (!runtimeBudgetTaken)
      runtimeBudget = taskRuntimeBudget(rs);
    // If the first answer says step 2, a later answer saying step 1 leaves the count at 2.
    runtimeStep = std::max(runtimeStep, rs->Step);
    if (std::string next = base::trimSpace(rs->NextPhase); !next.empty())
      execHint = "next phase: " + next;
  }
  // Only a successful answer fixes the budget, so a failed first run leaves the next answer free
  // to set it.
  if (!msg.err)
    runtimeBudgetTaken = true;
  return rs;
}

// Shows the answer, adds it to the conversation and stores the conversation.
void model::keepAgentAnswer(const agentResultMsg& msg) {
  // The conversation the run stored replaces the chat's copy before the answer is added.
  if (msg.conversation)
    conversation = *msg.conversation;
  // Edits mark the sandbox dirty, so promoteSandbox has something to promote at the task's end.
  if (!msg.edits.empty())
    sandbox.taskSandboxDirty = true;

  std::string text = base::trimSpace(msg.text);
  // An answer that is only JSON carrying the actions or edits is not shown, but the conversation
  // is still saved.
  if (!shouldSuppressStructuredAgentText(text, !msg.actions.empty(), !msg.edits.empty()) &&
      !text.empty()) {
    appendResult(text);
    // A streamed run has stored the answer in the conversation file already.
    if (ChatTurn turn{"assistant", text}; conversation.empty() || conversation.back() != turn) {
      conversation.push_back(std::move(turn));
      keepLast(conversation, kChatConversationLimit);
    }
  }
  if (client) {
    // Saves even when the answer was not shown, together with the client's latest response id and
    // metrics session.
    client->saveConversationState(conversation, client->lastOpenAIResponseID(),
                                  client->metricsSessionID());
  }
}

// The run's figures under the answer.
void model::appendRunFigures(const RunResponse& r) {
  // For example, 1200 tokens used against an estimate of 2000 at 40% gives "Tokens: 1200 (↓ 800,
  // 40%)".
  std::string line =
      fmt::format("\n---\nTokens: {} (↓ {}, {:.0f}%) • Latency: {}ms\n", r.TokensUsed,
                  positiveSaving(r), r.TokensSavedPercentage, r.LatencyMS);
  if (client) {
    if (std::string t = base::trimSpace(client->ContextTelemetrySummary()); !t.empty())
      line += t + "\n";
  }
  appendContent(dimStyle().render(base::stripTerminalControls(line)));
}

// The proposed actions: a follow-up dialog, an automatic run, or the approval dialog.
Cmd model::proposeActions(const std::vector<Action>& actions, const runtimeState* rs) {
  // A single scm_proposal or media_generation action turns the whole batch into the follow-up
  // dialog.
  pendingActions = actions;
  actionObservations.clear();
  currentActionIdx = 0;
  autoApprovedBatch = false;
  bool followup = std::ranges::any_of(pendingActions, [](const Action& a) {
    return a.Type == "scm_proposal" || a.Type == "media_generation";
  });
  if (followup) {
    state = approvalFollowup;
    approvalChoice = 0;
    return {};
  }
  if (rs) {
    if (std::string next = base::trimSpace(rs->NextPhase); !next.empty())
      execHint = "awaiting " + next;
  }
  const bool fullAccess = base::equalFold(base::trimSpace(config.Permissions), "full_access");
  // A read of a file git ignores is asked about like a write.
  const bool readsIgnored = readsGitIgnoredFile(pendingActions, sandbox.workspaceRoot);
  // An automatic run needs shouldAutoApproveActions, and without full access also no read of a
  // file git ignores.
  if (shouldAutoApproveActions(rs, pendingActions, config.Permissions) &&
      (fullAccess || !readsIgnored)) {
    approvalChoice = 0;
    autoApprovedBatch = true;
    appendStyled(dimStyle(), fullAccess ? "Auto-running all proposed actions (full access)."
                                        : "Auto-running safe read-only local actions.");
    return confirmAction();
  }
  state = approvalAction;
  approvalChoice = 0;
  // "Allow for this session" holds for later batches too.
  if (rememberedForSession(approvedSession, pendingActions.front()) &&
      !readsGitIgnoredFile({pendingActions.front()}, sandbox.workspaceRoot))
    return confirmAction();
  return {};
}

// The proposed code edits go to their review.
Cmd model::reviewCodeEdits(const agentResultMsg& msg) {
  // The review is opened once the sandbox is there and the preview is read from it.
  return startLocalWork("Preparing the code-edit review", false,
                        [edits = msg.edits, intent = base::trimSpace(msg.intent)](
                            std::shared_ptr<taskSandbox> sb, base::Context ctx) -> Msg {
                          // The message always carries the sandbox back, even when creating the
                          // sandbox failed.
                          editReviewMsg out;
                          out.sandbox = sb;
                          out.edits = edits;
                          out.intent = intent;
                          auto dir = sb->ensureTaskSandbox(ctx);
                          if (!dir) {
                            out.sandboxError = dir.error();
                            return out;
                          }
                          out.preview = buildCodeEditApprovalPreview(*dir, edits);
                          return out;
                        });
}

// On a sandbox error no review opens and nothing is left pending.
Cmd model::handleEditReview(const editReviewMsg& msg) {
  endLocalWork(msg.sandbox);
  if (msg.sandboxError) {
    appendStyled(term::Style().foreground(kFailureColour),
                 "Sandbox error: " + msg.sandboxError->message());
    viewport.gotoBottom();
    return {};
  }
  pendingEdits = msg.edits;
  pendingEditIntent = msg.intent;
  pendingEditPreview = msg.preview;
  state = approvalEdit;
  approvalChoice = 0;
  viewport.gotoBottom();
  return {};
}

// Edits for an intent that isn't an execution intent make the whole response an error. Actions are
// kept only when there are no edits, and the conversation is read back from the client's stored
// state.
agentResultMsg agentResultFromRun(const Client& client, base::Result<RunResponse> result) {
  agentResultMsg msg;
  if (!result) {
    msg.err = result.error();
    return msg;
  }
  RunResponse& r = *result;
  if (!r.CodeEdits.empty() && !isExecutionIntent(r.Intent)) {
    msg.err =
        base::Error("resposta com code_edits recebida para intent não executável: " + r.Intent);
    return msg;
  }
  msg.text = r.GeneratedText;
  msg.intent = r.Intent;
  if (r.CodeEdits.empty())
    msg.actions.assign(r.ProposedActions.begin(), r.ProposedActions.end());
  msg.edits.assign(r.CodeEdits.begin(), r.CodeEdits.end());
  persistedConversation stored = client.loadConversationState();
  msg.conversation = std::vector<ChatTurn>(stored.Conversation.begin(), stored.Conversation.end());
  msg.runtimeState = r.RuntimeState;
  msg.metrics = std::make_shared<const RunResponse>(std::move(r));
  return msg;
}

// Suppressed only when there are actions or edits and the text begins and ends as a JSON object or
// array: "{...}" is hidden, "{ a" is shown.
bool shouldSuppressStructuredAgentText(std::string_view text, bool hasActions, bool hasEdits) {
  if (text.empty() || (!hasActions && !hasEdits))
    return false;
  return (base::hasPrefix(text, "{") && base::hasSuffix(text, "}")) ||
         (base::hasPrefix(text, "[") && base::hasSuffix(text, "]"));
}

// Runs git in the process's current folder with a 5 s limit; any failure gives an empty name, and
// a detached HEAD prints "HEAD".
std::string getGitBranch() {
  platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(5);
  auto r = platform::runProcess({"git", "rev-parse", "--abbrev-ref", "HEAD"}, o);
  return r ? base::trimSpace(r->out) : std::string();
}

} // namespace cmd
