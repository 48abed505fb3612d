#include "cmd/chat/approvals.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/chat/dialog_box.h"
#include "cmd/chat/model.h"
#include "cmd/run/client.h"
#include "cmd/run/orchestration.h"
#include "cmd/runner/code_edits.h"
#include "cmd/runner/runner.h"
#include "cmd/runner/styles.h"
#include "cmd/runtime/fs_verbs.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/verification.h"
#include "platform/terminal/style.h"
#include "platform/terminal/width.h"

namespace cmd {

namespace term = platform::terminal;

namespace {

constexpr int kActionBoxWidth = 60;
constexpr int kEditBoxMaxWidth = 110;
constexpr int kEditBoxMargin = 4;
constexpr int kEditBoxMinWidth = 20;
constexpr int kEditBoxColour = 208;
constexpr int kHighlightBackground = 12;
constexpr int kOptionPadding = 2;
// A dialog box's border and padding: 2 rows above and below the text, 3 columns on each side.
constexpr int kDialogFrameColumns = 6;
// A cut part keeps its first row beside the line saying what is not shown.
constexpr size_t kLeastCutRows = 2;
// A cut command or file list keeps a head row and a tail row around that line.
constexpr size_t kLeastApprovedRows = 3;
constexpr std::string_view kNotShownPrefix = "…";
// The view of a whole text: the box's 4 rows, its title, the hint and the blank lines between.
constexpr size_t kWholeTextFrameRows = 8;

enum actionChoice { allowOnce = 0, allowSession = 1, deny = 2 };
enum editChoice { allowEdits = 0, denyEdits = 1 };

// What the service is told of a command the user stopped.
constexpr std::string_view kInterruptedByUser = "interrupted by user";

const std::vector<std::string>& actionOptions() {
  static const std::vector<std::string> options = {"Allow once", "Allow for this session", "Deny"};
  return options;
}

const std::vector<std::string>& editOptions() {
  static const std::vector<std::string> options = {"Allow once", "Deny"};
  return options;
}

term::Style red() {
  return term::Style().foreground(kFailureColour);
}

// The option block of a dialog: "N. ❯ option" highlighted, "N.   option" otherwise.
std::string renderOptions(const std::vector<std::string>& options, int highlighted, int boxWidth) {
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    const bool on = static_cast<int>(i) == highlighted;
    out += renderDialogOption(fmt::format("{}. {}{}", i + 1, dialogMarker(on), options[i]), on,
                              kOptionPadding, kHighlightBackground, boxWidth);
  }
  return out;
}

size_t rowCount(std::string_view text) {
  return term::splitLines(text).size();
}

// The rows `text` takes in a box whose text is `inner` columns wide.
std::vector<std::string> boxRows(std::string_view text, size_t inner) {
  return term::splitLines(term::wrapText(base::replaceAll(text, "\t", "    "), inner));
}

std::string notShown(size_t n) {
  return fmt::format("{} {} more lines not shown", kNotShownPrefix, n);
}

// At most `limit` of the rows: when some are cut, the last kept row gives way to one line
// saying how many are not shown.
std::vector<std::string> cutRows(const std::vector<std::string>& rows, size_t limit) {
  if (rows.size() <= limit)
    return rows;
  const size_t kept = limit > 0 ? limit - 1 : 0;
  std::vector<std::string> out(rows.begin(), rows.begin() + static_cast<long>(kept));
  out.push_back(notShown(rows.size() - kept));
  return out;
}

// What a dialog approves (a command, the names of the edited files) cut to at most `limit`
// rows, never hiding its end: as many head rows as tail rows, one of each at least, around one
// row that says how many are hidden and how to see them all.
struct approvedCut {
  std::vector<std::string> rows;
  size_t marker = std::string::npos; // the index of that row, if any
};

approvedCut cutApproved(const std::vector<std::string>& rows, size_t limit) {
  const size_t each = std::max<size_t>((limit > 0 ? limit - 1 : 0) / 2, 1);
  if (rows.size() <= limit || rows.size() <= 2 * each)
    return {rows};
  approvedCut out;
  out.rows.assign(rows.begin(), rows.begin() + static_cast<long>(each));
  out.marker = out.rows.size();
  out.rows.push_back(
      fmt::format("{} {} more lines (v to view all)", kNotShownPrefix, rows.size() - 2 * each));
  out.rows.insert(out.rows.end(), rows.end() - static_cast<long>(each), rows.end());
  return out;
}

// The rows of `text` in a box `inner` columns wide; a blank line keeps its row.
std::vector<std::string> textRows(std::string_view text, size_t inner) {
  std::vector<std::string> out;
  for (const std::string& line : term::splitLines(text)) {
    std::vector<std::string> rows = boxRows(line, inner);
    if (rows.empty())
      rows.push_back("");
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

// The line an Allow key shows while part of what it would allow was never on the screen.
std::string mustViewNotice(std::string_view text) {
  return term::Style().bold().foreground(kFailureColour).render(text) + "\n";
}

// The scrolling view of the whole of what a dialog approves, in the dialog's place and at most
// `maxRows` rows tall (the window's height when 0). It records what it shows.
std::string renderWholeText(const model& m, const std::vector<std::string>& rows, int boxWidth,
                            int colour, std::string_view title, int maxRows) {
  const int limit = maxRows > 0 ? maxRows : m.height;
  size_t visible = rows.size();
  if (limit > 0)
    visible = std::clamp<size_t>(static_cast<size_t>(limit) > kWholeTextFrameRows
                                     ? static_cast<size_t>(limit) - kWholeTextFrameRows
                                     : 1,
                                 1, std::max<size_t>(rows.size(), 1));
  auto render = [&](size_t shown) {
    const size_t first = std::min(m.dialogSeen.scroll, rows.size() - std::min(shown, rows.size()));
    const size_t end = std::min(first + shown, rows.size());
    m.dialogSeen.scroll = first;
    m.dialogSeen.viewRows = end - first;
    m.dialogSeen.viewTotal = rows.size();
    std::vector<std::string> part(rows.begin() + static_cast<long>(first),
                                  rows.begin() + static_cast<long>(end));
    std::string body =
        fmt::format("{} (lines {}-{} of {})\n\n{}\n\n↑/↓ PgUp/PgDn to scroll • v to go back", title,
                    rows.empty() ? 0 : first + 1, end, rows.size(), base::join(part, "\n"));
    return renderDialogBox(body, colour, boxWidth, m.width);
  };
  std::string out = render(visible);
  // A hint wrapped in a narrow box takes rows of its own: the text gives them up.
  if (limit > 0) {
    const size_t drawn = rowCount(out);
    if (drawn > static_cast<size_t>(limit) && visible > 1)
      out = render(visible - std::min(visible - 1, drawn - static_cast<size_t>(limit)));
  }
  return out;
}

struct previewCut {
  std::string text;
  bool namesCut = false; // not every edited file's name is in `text`
};

// The edit preview in at most `rows` rows of a box `inner` columns wide: the header line of
// every edit ("UPDATE app.py", and each path the list of further edits names) comes before any
// snippet line; snippet lines follow in order as far as the rows allow; the blank lines between
// edits go, and one line says how many lines are not shown (when any are). When even the names
// do not fit, only the first and the last of them are shown, around the line that says how to
// see them all.
previewCut cutPreview(std::string_view preview, size_t rows, size_t inner) {
  const std::vector<std::string> lines = term::splitLines(preview);
  std::vector<size_t> height(lines.size());
  size_t total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    height[i] = std::max<size_t>(boxRows(lines[i], inner).size(), 1);
    total += height[i];
  }
  if (total <= rows)
    return {std::string(preview)};

  std::vector<bool> header(lines.size(), false);
  std::vector<bool> blank(lines.size(), false);
  bool entryStart = true;
  bool listing = false; // inside the list of further edits, one path per line
  for (size_t i = 0; i < lines.size(); ++i) {
    if (base::trimSpace(lines[i]).empty()) {
      blank[i] = true;
      entryStart = true;
      continue;
    }
    if (entryStart)
      listing = lines[i].starts_with("...and ");
    header[i] = entryStart || listing;
    entryStart = false;
  }

  size_t room = rows > 0 ? rows - 1 : 0; // one row for the line saying what is cut
  size_t names = 0;
  std::vector<std::string> nameRows;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!header[i])
      continue;
    names += height[i];
    std::vector<std::string> r = boxRows(lines[i], inner);
    nameRows.insert(nameRows.end(), r.begin(), r.end());
  }
  if (names > room)
    return {base::join(cutApproved(nameRows, std::max(rows, kLeastApprovedRows)).rows, "\n"), true};
  std::vector<bool> keep(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (header[i] && height[i] <= room) {
      keep[i] = true;
      room -= height[i];
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (header[i] || blank[i])
      continue;
    if (height[i] > room)
      break;
    keep[i] = true;
    room -= height[i];
  }
  std::vector<std::string> out;
  size_t hidden = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (keep[i])
      out.push_back(lines[i]);
    else if (!blank[i])
      ++hidden;
  }
  if (hidden > 0) // else only blank lines went
    out.push_back(notShown(hidden));
  return {base::join(out, "\n")};
}

bool sessionWide(actionRisk risk) {
  return risk == actionRisk::low || risk == actionRisk::medium;
}

// One continuation run in the background; the answer comes back as the chat's result message.
Cmd continuationCmd(std::shared_ptr<Client> client, std::string input,
                    std::vector<ChatTurn> conversation, std::string phase, int64_t step,
                    int64_t budget, base::Context ctx) {
  if (!client || base::trimSpace(input).empty())
    return {};
  return
      [client = std::move(client), input = std::move(input), conversation = std::move(conversation),
       phase = std::move(phase), step, budget, ctx = std::move(ctx)]() -> Msg {
        runtimeContinuationState state{phase, step, budget};
        auto result = client->RunWithConversationAndRuntimeState(ctx, input, conversation, state);
        return agentResultFromRun(*client, std::move(result));
      };
}

// After the batch's last action or a denial: all observations go back in one run.
Cmd continueBatch(model& m) {
  std::vector<actionObservation> observations = std::move(m.actionObservations);
  m.actionObservations.clear();
  std::vector<ChatTurn> conversation = m.conversation;
  m.startBusy("continuing after tool execution",
              {"summarizing tool observations", "continuing agent execution",
               "integrating runtime results", "finalizing response"});
  m.finishApproval();
  auto [step, advanced] = m.advanceRuntimeContinuation();
  if (!advanced) {
    m.appendStyled(dimStyle(), "Runtime continuation budget exhausted after tool execution.");
    m.stopBusy();
    return {};
  }
  m.execHint = fmt::format("continuing after tool execution ({}/{})", step, m.runtimeBudget);
  Cmd next = continueAfterActionsCmd(std::move(observations), step, m.runtimeBudget, m.client,
                                     std::move(conversation), m.startAgentRun());
  if (!next) {
    m.stopBusy();
    return {};
  }
  return m.onRunClient(std::move(next));
}

void reportObservation(Client* client, const std::string& responseID,
                       const actionObservation& observation) {
  if (client == nullptr || responseID.empty())
    return;
  // The service learns of the result again through the continuation, so a failed report
  // changes nothing here.
  (void)client->SubmitToolOutputs(base::Context::background(), responseID,
                                  {toolOutputOf(observation)});
}

bool stoppedByUser(const actionExecution& run) {
  return run.error && base::is(*run.error, base::ErrCanceled());
}

} // namespace

// ---------------------------------------------------------------------------------------
// Risk

actionRisk classifyActionRisk(const Action& action) {
  if (!base::equalFold(base::trimSpace(action.Type), "filesystem"))
    return actionRisk::high;
  std::vector<std::string> words = base::fields(action.Command);
  if (words.empty())
    return actionRisk::high;
  const std::string verb = base::toLower(words.front());
  for (std::string_view low : {"cat", "pwd", "read", "stat", "exists", "read_range"})
    if (verb == low)
      return actionRisk::low;
  for (std::string_view medium : {"ls", "find", "list", "tree", "search"})
    if (verb == medium)
      return actionRisk::medium;
  if (verb == "delete")
    return actionRisk::critical;
  return actionRisk::high;
}

std::string actionRiskLabel(actionRisk risk) {
  switch (risk) {
  case actionRisk::low:
    return "low";
  case actionRisk::medium:
    return "medium";
  case actionRisk::critical:
    return "critical";
  case actionRisk::high:
    break;
  }
  return "high";
}

int approvalRiskColor(actionRisk risk) {
  switch (risk) {
  case actionRisk::low:
    return 10;
  case actionRisk::medium:
    return 11;
  case actionRisk::critical:
    return 9;
  case actionRisk::high:
    break;
  }
  return 208;
}

std::string approvalRiskGuidance(actionRisk risk) {
  switch (risk) {
  case actionRisk::low:
    return "Read-only local inspection.";
  case actionRisk::medium:
    return "Exploratory local inspection; low side effects, but can widen context.";
  case actionRisk::critical:
    return "Deletes or destructive changes. Session-wide approval is disabled.";
  case actionRisk::high:
    break;
  }
  return "Can modify files or execute commands. Session-wide approval is disabled for "
         "higher-risk actions.";
}

bool runtimeActionMutatesFilesystem(const Action& action) {
  std::string type = base::trimSpace(action.Type);
  if (type.empty() || base::equalFold(type, "shell"))
    return true;
  return !isReadOnlyFilesystemAction(action);
}

std::string sessionApprovalKey(std::string_view command) {
  return std::string(command.substr(0, command.find_first_of(" \t")));
}

bool rememberedForSession(const std::set<std::string>& approved, const Action& action) {
  return sessionWide(classifyActionRisk(action)) &&
         approved.contains(sessionApprovalKey(action.Command));
}

bool readsGitIgnoredFile(const std::vector<Action>& actions,
                         const std::filesystem::path& workingFolder) {
  std::vector<std::string> read;
  for (const Action& action : actions) {
    if (!base::equalFold(base::trimSpace(action.Type), "filesystem"))
      continue;
    const std::string command = base::trimSpace(action.Command);
    const size_t blank = command.find_first_of(" \t");
    const std::string verb = base::toLower(command.substr(0, blank));
    const std::string rest = blank == std::string::npos ? "" : command.substr(blank + 1);
    std::string path;
    if (verb == "read" || verb == "cat")
      path = rest;
    else if (verb == "read_range" && !base::fields(rest).empty())
      path = base::fields(rest).front();
    else
      continue;
    if (auto rel = normalizeRuntimePath(path); rel && *rel != ".")
      read.push_back(*rel);
  }
  if (read.empty())
    return false;
  std::filesystem::path folder = workingFolder;
  if (folder.empty())
    folder = runtimeRootPath("").value_or(std::filesystem::path{});
  return !folder.empty() && !runtimeGitIgnored(folder, read).empty();
}

std::string displayedCommand(std::string_view command) {
  return base::escapeLineBreaks(command);
}

// ---------------------------------------------------------------------------------------
// Dialog rendering

std::string model::renderApprovalPrompt(int maxRows) const {
  if (currentActionIdx < 0 || static_cast<size_t>(currentActionIdx) >= pendingActions.size())
    return "";
  const Action& action = pendingActions[static_cast<size_t>(currentActionIdx)];
  const actionRisk risk = classifyActionRisk(action);
  const int colour = approvalRiskColor(risk);
  // The command and the description wrapped as the box will show them, so they can be cut.
  const size_t inner = kActionBoxWidth - kDialogFrameColumns;
  const std::vector<std::string> command = boxRows(
      "Command: " + base::escapeInvisibleFormatting(displayedCommand(action.Command)), inner);
  if (dialogSeen.viewing)
    return renderWholeText(*this, command, kActionBoxWidth, colour, "The whole command", maxRows);
  const std::vector<std::string> description =
      boxRows("Description: " +
                  base::escapeInvisibleFormatting(base::stripTerminalControls(action.Description)),
              inner);
  auto render = [&](size_t commandRows, size_t descriptionRows, bool notice) {
    const approvedCut shown = cutApproved(command, commandRows);
    std::vector<std::string> commandLines = shown.rows;
    for (size_t i = 0; i < commandLines.size(); ++i) {
      if (i == shown.marker)
        continue;
      std::string& line = commandLines[i];
      const size_t label =
          i == 0 && line.starts_with("Command:") ? std::string_view("Command:").size() : 0;
      line = line.substr(0, label) + term::Style().bold().render(line.substr(label));
    }
    dialogSeen.cut = shown.marker != std::string::npos;
    std::string body = fmt::format(
        "Action Required\n\nType: {}\nRisk: {}\n{}\n{}\n\n{}{}\n{}",
        base::stripTerminalControls(action.Type),
        term::Style().bold().foreground(colour).render(actionRiskLabel(risk)),
        base::join(commandLines, "\n"), base::join(cutRows(description, descriptionRows), "\n"),
        renderOptions(actionOptions(), approvalChoice, kActionBoxWidth),
        notice && dialogSeen.cut ? mustViewNotice("View the whole command (v) before allowing it")
                                 : "",
        approvalRiskGuidance(risk));
    return renderDialogBox(body, colour, kActionBoxWidth, width);
  };
  // A command longer than a third of the window is cut in any case.
  size_t commandRows = command.size();
  if (height > 0)
    commandRows = std::min(commandRows, std::max<size_t>(kLeastApprovedRows, height / 3));
  size_t descriptionRows = description.size();
  if (maxRows > 0) {
    // What the rest of the dialog takes; the description gives way first, then the command.
    const size_t rest = rowCount(render(1, 1, dialogSeen.mustView)) - 2;
    const size_t room = static_cast<size_t>(maxRows) > rest ? maxRows - rest : 0;
    if (commandRows + descriptionRows > room)
      descriptionRows = std::max(kLeastCutRows, room > commandRows ? room - commandRows : 0);
    if (commandRows + descriptionRows > room)
      commandRows =
          std::max(kLeastApprovedRows, room > descriptionRows ? room - descriptionRows : 0);
  }
  return render(commandRows, descriptionRows, dialogSeen.mustView);
}

std::string model::renderEditApprovalPrompt(int maxRows) const {
  std::string preview = base::trimSpace(base::stripTerminalControls(pendingEditPreview));
  if (preview.empty())
    preview = "No preview available.";
  preview = base::escapeInvisibleFormatting(preview);
  // Before the first window size, and on very narrow terminals, a usable box all the same.
  const int boxWidth = width > 0
                           ? std::clamp(width - kEditBoxMargin, kEditBoxMinWidth, kEditBoxMaxWidth)
                           : kEditBoxMaxWidth;
  const size_t inner = static_cast<size_t>(boxWidth - kDialogFrameColumns);
  if (dialogSeen.viewing)
    return renderWholeText(*this, textRows(preview, inner), boxWidth, kEditBoxColour, "Every edit",
                           maxRows);
  auto render = [&](std::string_view shownPreview, bool notice) {
    std::string body = fmt::format(
        "Code Changes Proposed\n\nIntent: {}\nEdits: {}\n\n{}{}\n{}\n\nReview the "
        "snippet(s) above before allowing these repository changes.",
        base::stripTerminalControls(base::trimSpace(pendingEditIntent)), pendingEdits.size(),
        renderOptions(editOptions(), approvalChoice, boxWidth),
        notice ? mustViewNotice("View every file (v) before allowing them") : "", shownPreview);
    return renderDialogBox(body, kEditBoxColour, boxWidth, width);
  };
  dialogSeen.cut = false;
  if (maxRows > 0) {
    // The rows of everything but the preview: the dialog with a one-row preview, less that row.
    const size_t rest = rowCount(render("-", dialogSeen.mustView)) - 1;
    const size_t room = static_cast<size_t>(maxRows) > rest ? maxRows - rest : 1;
    previewCut shown = cutPreview(preview, room, inner);
    preview = std::move(shown.text);
    dialogSeen.cut = shown.namesCut;
  }
  return render(preview, dialogSeen.mustView && dialogSeen.cut);
}

// ---------------------------------------------------------------------------------------
// Actions

Cmd model::handleApprovalKey(const term::Key& key) {
  // Allowing acts only once every line of the command has been on the screen; denying always.
  auto mayAct = [&](int choice) {
    if (choice == deny || dialogSeen.seenAll)
      return true;
    dialogSeen.mustView = true;
    return false;
  };
  switch (key.type) {
  case term::KeyType::Tab:
  case term::KeyType::Down:
    approvalChoice = (approvalChoice + 1) % 3;
    return {};
  case term::KeyType::Up:
    approvalChoice = (approvalChoice + 2) % 3;
    return {};
  case term::KeyType::Enter:
    if (!mayAct(approvalChoice))
      return {};
    return confirmAction();
  case term::KeyType::Runes:
    if (key.runes == "v") {
      dialogSeen.openView();
      return {};
    }
    if (key.runes == "1" || key.runes == "2" || key.runes == "3") {
      const int choice = key.runes[0] - '1';
      if (!mayAct(choice))
        return {};
      approvalChoice = choice;
      return confirmAction();
    }
    return {};
  default:
    return {};
  }
}

bool model::dialogTakesKey(const term::KeyMsg& msg) {
  const term::Key& key = msg.key;
  dialogSeen.commit();
  if (dialogSeen.viewing) {
    dialogSeen.viewKey(key);
    return false;
  }
  if (!isAnswerKey(key))
    return true;
  // A dialog that opened after the screen was last drawn has not been seen at all.
  const bool onScreen = dialogIdentity() == dialogSeen.identity;
  return dialogSeen.settled(msg.cameAfter, clock->monotonicNow()) && onScreen;
}

std::optional<base::Clock::time_point> model::shown(base::Clock::time_point at) {
  return dialogSeen.shown(at);
}

void model::screenLost() {
  dialogSeen.away();
}

std::string model::dialogIdentity() const {
  std::string id;
  switch (state) {
  case approvalNone:
    break;
  case approvalAction:
    id = fmt::format("action {} of {}", currentActionIdx, pendingActions.size());
    if (currentActionIdx >= 0 && static_cast<size_t>(currentActionIdx) < pendingActions.size())
      id += "\n" + pendingActions[static_cast<size_t>(currentActionIdx)].Command;
    break;
  case approvalEdit:
    id = "edit\n" + pendingEditPreview;
    break;
  default:
    id = fmt::format("dialog {}", static_cast<int>(state));
    break;
  }
  return id;
}

void model::noteDialogDrawn() const {
  dialogSeen.drawn(dialogIdentity());
}

Cmd model::confirmAction() {
  return decideAction(approvalChoice);
}

Cmd model::decideAction(int choice) {
  if (currentActionIdx < 0 || static_cast<size_t>(currentActionIdx) >= pendingActions.size())
    return continueBatch(*this);
  const Action action = pendingActions[static_cast<size_t>(currentActionIdx)];
  const std::string shown = displayedCommand(action.Command);

  if (choice == deny) {
    appendStyled(red(), "Action denied: " + shown);
    actionObservation denied = deniedObservation(action);
    reportObservation(client.get(), openAIResponseID, denied);
    actionObservations.push_back(std::move(denied));
    // The rest of the batch is neither run nor reported.
    return continueBatch(*this);
  }
  if (choice == allowSession) {
    if (sessionWide(classifyActionRisk(action)))
      approvedSession.insert(sessionApprovalKey(action.Command));
    else
      appendStyled(dimStyle(), "Session-wide approval skipped for high-risk action; using "
                               "one-time approval instead.");
  }
  appendStyled(term::Style().foreground(kSuccessColour), "Executing: " + shown);
  // The dialog is closed while the action runs.
  const bool fromDialog = state == approvalAction;
  state = approvalNone;
  viewport.gotoBottom();
  return startLocalWork("Running the approved action", true,
                        [c = client, responseID = openAIResponseID, action,
                         fromDialog](std::shared_ptr<taskSandbox> sb, base::Context ctx) -> Msg {
                          actionRunMsg out;
                          out.sandbox = sb;
                          out.fromDialog = fromDialog;
                          auto dir = sb->ensureTaskSandbox(ctx);
                          if (!dir) {
                            out.sandboxError = dir.error();
                            return out;
                          }
                          out.run = executeActionInRoot(c.get(), *dir, action, ctx);
                          out.observation = observeAction(action, out.run);
                          if (out.run.error && !out.run.result)
                            out.observation.ExitCode = -1;
                          if (stoppedByUser(out.run)) {
                            out.observation.Error = kInterruptedByUser;
                            out.observation.ExitCode = -1;
                            out.observation.TimedOut = false;
                          }
                          reportObservation(c.get(), responseID, out.observation);
                          return out;
                        });
}

Cmd model::handleActionRun(const actionRunMsg& msg) {
  const bool interrupted = endLocalWork(msg.sandbox);
  if (currentActionIdx < 0 || static_cast<size_t>(currentActionIdx) >= pendingActions.size())
    return {};
  if (msg.sandboxError) {
    appendStyled(red(), "Sandbox error: " + msg.sandboxError->message());
    // An action put to the user is asked again so that they can retry; an automatic batch
    // stops here.
    if (msg.fromDialog)
      state = approvalAction;
    else
      finishApproval();
    viewport.gotoBottom();
    return {};
  }
  const Action& action = pendingActions[static_cast<size_t>(currentActionIdx)];
  const actionExecution& run = msg.run;
  if (stoppedByUser(run)) {
    if (run.result && !base::trimSpace(run.result->Output).empty())
      appendStyled(dimStyle(), run.result->Output);
  } else if (run.error) {
    appendStyled(red(), "Execution error: " + run.error->message());
    if (!msg.observation.Output.empty())
      appendStyled(dimStyle(), run.result->Output);
  } else {
    if (run.result && !base::trimSpace(run.result->Output).empty())
      appendStyled(dimStyle(), run.result->Output);
    if (runtimeActionMutatesFilesystem(action))
      sandbox.taskSandboxDirty = true;
  }
  actionObservations.push_back(msg.observation);

  if (interrupted) {
    // The user stopped the batch: the rest is neither run nor reported, and the turn ends.
    appendStyled(dimStyle(), "! Interrupted by user");
    actionObservations.clear();
    autoApprovedBatch = false;
    finishApproval();
    return {};
  }
  ++currentActionIdx;
  if (static_cast<size_t>(currentActionIdx) >= pendingActions.size())
    return continueBatch(*this);
  const Action& next = pendingActions[static_cast<size_t>(currentActionIdx)];
  if (!autoApprovedBatch && (!rememberedForSession(approvedSession, next) ||
                             readsGitIgnoredFile({next}, sandbox.workspaceRoot))) {
    state = approvalAction;
    viewport.gotoBottom();
    return {};
  }
  return decideAction(allowOnce);
}

Cmd continueAfterActionsCmd(std::vector<actionObservation> observations, int64_t step,
                            int64_t budget, std::shared_ptr<Client> client,
                            std::vector<ChatTurn> conversation, base::Context ctx) {
  if (observations.empty())
    return {};
  return continuationCmd(std::move(client), buildToolObservationInput(observations, step, budget),
                         std::move(conversation), "tool_execution", step, budget, std::move(ctx));
}

// ---------------------------------------------------------------------------------------
// Code edits

Cmd model::handleEditApprovalKey(const term::Key& key) {
  // Allowing acts only once every edited file's name has been on the screen; denying always.
  auto mayAct = [&](int choice) {
    if (choice == denyEdits || dialogSeen.seenAll)
      return true;
    dialogSeen.mustView = true;
    return false;
  };
  switch (key.type) {
  case term::KeyType::Tab:
  case term::KeyType::Up:
  case term::KeyType::Down:
    approvalChoice = approvalChoice == allowEdits ? denyEdits : allowEdits;
    return {};
  case term::KeyType::Enter:
    if (!mayAct(approvalChoice))
      return {};
    return confirmCodeEdits();
  case term::KeyType::Runes:
    if (key.runes == "v") {
      dialogSeen.openView();
      return {};
    }
    if (key.runes == "1" || key.runes == "2") {
      const int choice = key.runes == "1" ? allowEdits : denyEdits;
      if (!mayAct(choice))
        return {};
      approvalChoice = choice;
      return confirmCodeEdits();
    }
    return {};
  default:
    return {};
  }
}

Cmd model::confirmCodeEdits() {
  if (pendingEdits.empty()) {
    finishEditApproval();
    return {};
  }
  if (approvalChoice == denyEdits) {
    appendStyled(red(), "Code changes denied by user");
    finishEditApproval();
    return {};
  }
  const std::vector<CodeEdit> edits = pendingEdits;
  const std::string intent = pendingEditIntent;
  // The dialog is closed while the edits are applied and verified.
  finishEditApproval();
  return startLocalWork(
      "Applying and verifying the code edits", true,
      [edits, intent, options = verification](std::shared_ptr<taskSandbox> sb,
                                              base::Context ctx) -> Msg {
        codeEditsAppliedMsg out;
        out.sandbox = sb;
        auto dir = sb->ensureTaskSandbox(ctx);
        if (!dir) {
          out.sandboxError = dir.error();
          return out;
        }
        // Verification judges what a promotion would deliver.
        verificationOptions verifying = options;
        verifying.leaveOut = [sb, &edits] { return sb->keptBackFromVerification(edits); };
        verifying.asTaskFoundIt = [sb] { return sb->asTaskFoundIt(); };
        // "ok" is said of the tree the working folder gets, the user's work kept in it.
        verifying.deliver = [sb, &ctx] { return sb->deliverInCopy(ctx); };
        out.applied = applyCodeEditsInRoot(ctx, edits, intent, *dir, sb->workspaceRoot, verifying);
        if (out.applied)
          sb->noteAppliedEdits(edits);
        return out;
      });
}

Cmd model::handleCodeEditsApplied(const codeEditsAppliedMsg& msg) {
  const bool interrupted = endLocalWork(msg.sandbox);
  if (msg.sandboxError) {
    appendStyled(red(), "Sandbox error: " + msg.sandboxError->message());
    viewport.gotoBottom();
    return {};
  }
  const base::Result<codeEditApplication>& applied = msg.applied;
  if (!applied) {
    appendStyled(red(), "Apply error: " + applied.error().message());
    viewport.gotoBottom();
    return {};
  }
  sandbox.taskSandboxDirty = true;
  viewport.gotoBottom();
  if (!base::trimSpace(applied->log).empty())
    appendStyled(dimStyle(), applied->log);

  if (interrupted) {
    // Edits whose verification was stopped are never promoted: the sandbox's changes go.
    appendStyled(dimStyle(), "! Interrupted by user");
    clearTaskSandbox();
    viewport.gotoBottom();
    return {};
  }
  editsFailedVerification =
      applied->verificationFailed && !base::trimSpace(applied->report).empty();
  if (editsFailedVerification) {
    auto [step, advanced] = advanceRuntimeContinuation();
    if (!advanced) {
      // The failed edits stay in the sandbox; the end of the task will not promote them.
      appendStyled(dimStyle(), "Runtime continuation budget exhausted after verification "
                               "failure.");
      viewport.gotoBottom();
      return {};
    }
    startBusy(fmt::format("continuing after verification failure ({}/{})", step, runtimeBudget),
              {"analyzing verification failure", "planning corrective change",
               "generating follow-up fix", "finalizing response"});
    Cmd next = continueAfterVerificationCmd(client, applied->report, conversation, step,
                                            runtimeBudget, startAgentRun());
    viewport.gotoBottom();
    if (!next) {
      stopBusy();
      return {};
    }
    return onRunClient(std::move(next));
  }
  if (!applied->notVerified.empty())
    sandbox.noteForPromotion(applied->notVerified);
  return promoteSandbox();
}

Cmd continueAfterVerificationCmd(std::shared_ptr<Client> client,
                                 std::string_view verificationOutput,
                                 std::vector<ChatTurn> conversation, int64_t step, int64_t budget,
                                 base::Context ctx) {
  return continuationCmd(
      std::move(client), buildVerificationFailureInput(verificationOutput, step, budget),
      std::move(conversation), "verification_failure", step, budget, std::move(ctx));
}

} // namespace cmd
