// The follow-up dialog of a finished piece of work: opening an issue through the service's
// source-control endpoint or saving a work summary as a media artifact of the project.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/context.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/chat/dialog_box.h"
#include "cmd/chat/dialogs.h"
#include "cmd/chat/model.h"
#include "cmd/runner/styles.h"
#include "platform/terminal/width.h"

namespace cmd {

namespace term = platform::terminal;

namespace {

// The same width goes to every option and to the box, so the rows line up with the frame.
constexpr int kFollowupBoxWidth = 60;
// The finish row is highlighted with this colour, while action rows use kSuccessColour.
constexpr int kFinishHighlightBackground = 240;
// Digits reach at most the ninth option; any option after that can be picked only with the arrows.
constexpr int kMaxFollowupDigit = 9;
// Compared with the byte size of the rendered turns only, not the whole document.
constexpr size_t kShortSummaryBytes = 50;

constexpr std::string_view kFinishText = "Finish and return to chat";
constexpr std::string_view kDefaultIssueTitle = "Implement changes";
constexpr std::string_view kDefaultIssueBody = "No description provided";
constexpr std::string_view kDefaultMediaTitle = "Project Work Summary";

// Needs both the type and the command, each trimmed and matched case-insensitively; isMediaRequest
// needs only one of its two, yet no action can match both tests.
bool isIssueProposal(const Action& a) {
  return base::equalFold(base::trimSpace(a.Type), "scm_proposal") &&
         base::equalFold(base::trimSpace(a.Command), "create_issue");
}

bool isMediaRequest(const Action& a) {
  return base::equalFold(base::trimSpace(a.Type), "media_generation") ||
         base::equalFold(base::trimSpace(a.Command), "create_media");
}

// The transcript without its colours: the summary is a Markdown document, not screen output.
std::string withoutEscapes(std::string_view text) {
  // Whole escape sequences are skipped at once, because escapeLength gives their length; a zero
  // length means an ordinary byte, which is copied.
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (size_t n = term::escapeLength(text)) {
      text.remove_prefix(n);
      continue;
    }
    out += text.front();
    text.remove_prefix(1);
  }
  return out;
}

// RFC 1123 in local time, with English names whatever the locale.
std::string rfc1123Local(base::Clock::time_point now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_wday counts from Sunday and tm_mon from January, both from 0, as the tables expect; tm_year
  // counts from 1900.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char zone[16] = {};
  std::strftime(zone, sizeof zone, "%Z", &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Texts

std::string followupActionLabel(const Action& action) {
  // Media is tested before issues; any other action is labelled by its description, or by its
  // command when the description is blank.
  std::string title = base::trimSpace(action.SuggestedTitle);
  if (isMediaRequest(action))
    return title.empty() ? "Save to media" : "Save to media: " + title;
  if (isIssueProposal(action))
    return title.empty() ? "Create issue" : "Create issue: " + title;
  std::string description = base::trimSpace(action.Description);
  return description.empty() ? base::trimSpace(action.Command) : description;
}

std::string lastAssistantConversationContent(std::span<const ChatTurn> conversation) {
  // Walking backwards finds the latest assistant turn; the role is trimmed and compared
  // case-insensitively.
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    if (base::equalFold(base::trimSpace(it->Role), "assistant"))
      return base::trimSpace(it->Content);
  }
  return {};
}

std::string stripCLIssueRuntimeTail(std::string_view text) {
  // Each marker starts with a newline, so it cuts only where a trailer begins a new line, never on
  // the first line of the trimmed text.
  static constexpr std::string_view kMarkers[] = {
      "\nPerformance Metrics Enabled by Quorvel",
      "\nQuorvel metrics:",
      "\nEstimated token usage without Quorvel:",
      "\nRuntime Plan",
      "\nProposed Actions",
      "\nintent:",
      "\n❌ Error executing SCM action:",
  };
  std::string t = base::trimSpace(text);
  size_t cut = t.size();
  // find gives npos for a missing marker, which is larger than any size, so the earliest marker
  // found wins: "Done\nRuntime Plan\n..." is cut at 4, giving "Done".
  for (std::string_view marker : kMarkers)
    cut = std::min(cut, t.find(marker));
  return base::trimSpace(std::string_view(t).substr(0, cut));
}

bool looksLikeStructuredCLIssueBody(std::string_view text) {
  // Lowercased for case-insensitive matching; section names need a newline before them, so only
  // the title forms count on the first line.
  std::string t = base::toLower(base::trimSpace(text));
  if (t.empty())
    return false;
  if (base::hasPrefix(t, "title\n") || base::hasPrefix(t, "## title"))
    return true;
  for (std::string_view section :
       {"\nproblem", "\ncontext", "\nfunctional requirements", "\nacceptance criteria"}) {
    if (base::contains(t, section))
      return true;
  }
  return false;
}

bool shouldUseConversationIssueBody(std::string_view description, std::string_view conversation) {
  std::string d = base::trimSpace(description);
  std::string c = base::trimSpace(conversation);
  // The conversation is only a candidate when it has an issue layout itself.
  if (c.empty() || !looksLikeStructuredCLIssueBody(c))
    return false;
  // A blank, summary-style, plan-style or "..."-truncated description always gives way, e.g. "Add
  // login..." loses to a structured conversation; otherwise the conversation wins only over an
  // unstructured description.
  if (d.empty() || base::contains(d, "**Summary:**") || base::contains(d, "Implementation Plan") ||
      (d.size() >= 3 && base::hasSuffix(d, "...")))
    return true;
  return !looksLikeStructuredCLIssueBody(d);
}

std::string buildFollowupSCMCommand(std::span<const ChatTurn> conversation, const Action& action) {
  std::string command = base::trimSpace(action.Command);
  // Commands other than issue proposals go out as they are, apart from trimming.
  if (!isIssueProposal(action))
    return command;
  std::string title = base::trimSpace(action.SuggestedTitle);
  if (title.empty())
    title = kDefaultIssueTitle;
  // The run trailer is cut off first, so metrics and proposed actions never end up in the issue
  // body.
  std::string fromConversation =
      stripCLIssueRuntimeTail(lastAssistantConversationContent(conversation));
  std::string description = base::trimSpace(action.SuggestedDescription);
  std::string body = shouldUseConversationIssueBody(description, fromConversation)
                         ? fromConversation
                         : description;
  if (body.empty())
    body = kDefaultIssueBody;
  // Quoting keeps a title or body with spaces, quotes or newlines as one argument each.
  return fmt::format("create_issue --title {} --body {}", base::goQuote(title),
                     base::goQuote(body));
}

std::string renderConversationSummary(std::span<const ChatTurn> conversation,
                                      std::string_view transcript, base::Clock::time_point now) {
  std::string turns;
  for (const ChatTurn& turn : conversation) {
    // The role is compared exactly here, so any role other than "assistant" is labelled User.
    turns += fmt::format("### {}\n{}\n\n", turn.Role == "assistant" ? "Quorvel AI" : "User",
                         turn.Content);
  }
  std::string doc = "# Work Summary\n\n";
  doc += fmt::format("Generated on: {}\n\n", rfc1123Local(now));
  doc += turns;
  // The heading and date alone are longer than the limit, so it is the turns that must say
  // little for the screen's text to be worth adding.
  if (turns.size() < kShortSummaryBytes)
    doc += "\n\n--- Full Terminal Output ---\n" + withoutEscapes(transcript);
  return doc;
}

// ---------------------------------------------------------------------------------------
// Dialog

namespace {

// Closes the dialog and acts on option `choice` (the finish option is the one past the
// actions).
Cmd confirmFollowup(model& m, int choice) {
  // A moved-from vector is only valid, not surely empty, so it is cleared; the dialog is closed
  // before anything else happens, whatever the choice.
  std::vector<Action> actions = std::move(m.pendingActions);
  m.pendingActions.clear();
  m.state = approvalNone;
  // The index equal to the action count is the finish option; any index outside the actions
  // finishes in the same way.
  if (choice < 0 || choice >= static_cast<int>(actions.size())) {
    m.appendStyled(dimStyle(), "Work finished. Use /chat to view or manage results.");
    m.viewport.gotoBottom();
    return {};
  }
  const Action& chosen = actions[static_cast<size_t>(choice)];
  // The lambdas capture copies of the client and of the prepared text, not the model.
  std::shared_ptr<Client> client = m.client;
  term::Style green = term::Style().foreground(kSuccessColour);
  if (isIssueProposal(chosen)) {
    m.appendStyled(green, "❯ Creating issue...");
    m.viewport.gotoBottom();
    std::string line = buildFollowupSCMCommand(m.conversation, chosen);
    // Without a client the progress line stays shown, but nothing is sent.
    if (!client)
      return {};
    return m.onRunClient([client, line]() -> Msg {
      auto out = client->ExecuteSCM(base::Context::background(), line);
      if (!out)
        return createIssueErrorMsg{"Failed to create issue: " + out.error().message()};
      return createIssueSuccessMsg{*out};
    });
  }
  if (isMediaRequest(chosen)) {
    m.appendStyled(green, "❯ Generating project media...");
    m.viewport.gotoBottom();
    std::string title = base::trimSpace(chosen.SuggestedTitle);
    if (title.empty())
      title = kDefaultMediaTitle;
    // The summary is built here, from the conversation, the screen text and the model's clock,
    // before the client call.
    std::string summary = renderConversationSummary(m.conversation, m.content, m.clock->now());
    if (!client)
      return {};
    return m.onRunClient([client, title, summary]() -> Msg {
      auto path = client->CreateMedia(base::Context::background(), title, summary);
      // Media failures use the issue error message type, with their own prefix.
      if (!path)
        return createIssueErrorMsg{"Failed to generate media: " + path.error().message()};
      commandResultMsg msg;
      msg.output = "✓ Media artifact created: " + *path;
      return msg;
    });
  }
  // Ordinary actions of the batch are never run from here.
  return {};
}

} // namespace

Cmd model::handleFollowupKey(const term::Key& key) {
  // One option more than the actions, for finish; the clamp keeps an old choice in range if the
  // action list has changed.
  int count = static_cast<int>(pendingActions.size()) + 1;
  approvalChoice = std::clamp(approvalChoice, 0, count - 1);
  switch (key.type) {
  case term::KeyType::Tab:
  case term::KeyType::Down:
    // Both directions wrap: with two actions count is 3, so Down from 2 gives 0 and Up from 0
    // gives (0 - 1 + 3) % 3 = 2.
    approvalChoice = (approvalChoice + 1) % count;
    return {};
  case term::KeyType::Up:
    approvalChoice = (approvalChoice - 1 + count) % count;
    return {};
  case term::KeyType::Enter:
    return confirmFollowup(*this, approvalChoice);
  default:
    break;
  }
  // A digit both selects and confirms at once, unlike the arrows.
  if (auto digit = dialogDigitChoice(key, kMaxFollowupDigit, count)) {
    approvalChoice = *digit;
    return confirmFollowup(*this, approvalChoice);
  }
  return {};
}

std::string model::renderFollowupPrompt() const {
  std::string options;
  size_t n = pendingActions.size();
  for (size_t i = 0; i < n; ++i) {
    // Options are numbered from 1 while approvalChoice counts from 0.
    bool on = static_cast<int>(i) == approvalChoice;
    options += renderDialogOption(
        fmt::format("{}. {}{}", i + 1, dialogMarker(on),
                    base::stripTerminalControls(followupActionLabel(pendingActions[i]))),
        on, 2, kSuccessColour, kFollowupBoxWidth);
  }
  // The finish row is numbered n + 1 and is chosen when approvalChoice equals the action count.
  bool finishOn = static_cast<int>(n) == approvalChoice;
  options += renderDialogOption(fmt::format("{}. {}{}", n + 1, dialogMarker(finishOn), kFinishText),
                                finishOn, 2, kFinishHighlightBackground, kFollowupBoxWidth);
  return renderDialogBox(
      fmt::format("Plan Completed! What's next?\n\n{}\nUse ↑/↓ and Enter. Esc to skip.", options),
      kSuccessColour, kFollowupBoxWidth, width);
}

} // namespace cmd
