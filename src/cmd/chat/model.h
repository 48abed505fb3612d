#pragma once
// The chat: one model holds the whole screen's state; the terminal program calls init() once,
// update() with every message (keys, window sizes, spinner ticks, results of background
// commands) and view() after each update. Service calls run only inside commands, which take
// copies of what they need and report back with exactly one message; everything that touches
// the transcript or local files runs inside update().
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/chat/dialog_box.h"
#include "cmd/chat/registry.h"
#include "cmd/run/client.h"
#include "cmd/run/config.h"
#include "cmd/run/records.h"
#include "cmd/runner/code_edits.h"
#include "cmd/runner/observations.h"
#include "cmd/runner/task_sandbox.h"
#include "cmd/runtime/verification.h"
#include "platform/terminal/program.h"
#include "platform/terminal/spinner.h"
#include "platform/terminal/style.h"
#include "platform/terminal/textarea.h"
#include "platform/terminal/viewport.h"

namespace cmd {

class runLane;

using platform::terminal::Cmd;
using platform::terminal::Msg;

// Which dialog is open.
enum approvalState : int {
  approvalNone = 0,        // the input line is live
  approvalAction = 1,      // approve the pending action
  approvalEdit = 2,        // approve the pending code edits
  approvalModel = 3,       // choose the model
  approvalPermissions = 4, // choose the permission mode
  approvalPersona = 5,     // choose the persona
  approvalFollowup = 6,    // follow-up actions of a result
};

// ---- messages of the chat's background commands ----

// The figures of the last result, appended to what is sent so the service can relate turns.
std::string metricsComment(const RunResponse* last);

struct agentResultMsg {
  std::string text;
  std::string intent;
  std::vector<Action> actions;
  std::vector<CodeEdit> edits;
  std::optional<std::vector<ChatTurn>> conversation; // the turns stored after the run
  std::optional<cmd::runtimeState> runtimeState;
  std::shared_ptr<const RunResponse> metrics; // the whole answer
  std::optional<base::Error> err;
  // The cut the run's request made of the user's input (a prompt, a skill's arguments).
  std::optional<InputCut> inputCut;
};
struct commandResultMsg {
  std::string output;
  // The producer already removed the control characters of the outside text in `output`, so
  // its own colours are kept; otherwise every control character is removed.
  bool neutralised = false;
  // A default model or permission mode the command saved, applied to the run client and the
  // chat's configuration when the message arrives.
  std::optional<std::string> model;
  std::optional<std::string> permissions;
};
struct personaListMsg {
  std::vector<AgentProfile> profiles;
  bool isInit = false; // the fetch made at start
};
struct compactConversationMsg {
  std::string output;
  std::vector<ChatTurn> conversation;
};
struct createIssueSuccessMsg {
  std::string output;
};
struct createIssueErrorMsg {
  std::string error;
};
// The service's skills, system commands and workflows, each fetched in the background once
// the screen is up; one message per list.
enum class catalogueList { skills = 0, systemCommands = 1, workflows = 2 };
struct catalogueMsg {
  catalogueList list;
  std::optional<base::Error> err;
  std::vector<Skill> skills;
  std::vector<SystemCommand> systemCommands;
  std::vector<Workflow> workflows;
};
// The catalogue's time is up: lists still awaited are given up.
struct catalogueDeadlineMsg {};
inline constexpr std::chrono::seconds kCatalogueTimeout{10};

// Replaces the busy hint.
struct reasoningMsg {
  std::string text;
};

// ---- messages of the local work after an approval ----
// Each brings back the task sandbox that went with the work.

struct actionRunMsg {
  std::shared_ptr<taskSandbox> sandbox;
  std::optional<base::Error> sandboxError; // the sandbox could not be made: nothing ran
  bool fromDialog = false;                 // the user approved it in the dialog
  actionExecution run;
  actionObservation observation; // as reported to the service
};
struct editReviewMsg {
  std::shared_ptr<taskSandbox> sandbox;
  std::optional<base::Error> sandboxError;
  std::vector<CodeEdit> edits;
  std::string intent;
  std::string preview;
};
struct codeEditsAppliedMsg {
  std::shared_ptr<taskSandbox> sandbox;
  std::optional<base::Error> sandboxError;
  base::Result<codeEditApplication> applied;
};
// Local work that threw: it ends with the error, and the chat goes on.
struct localWorkFailedMsg {
  std::shared_ptr<taskSandbox> sandbox;
  std::string error;
};
struct promotionMsg {
  std::shared_ptr<taskSandbox> sandbox;
  base::Result<taskSandbox::promotion> summary;
};

// Local work that runs after an approval (an action, code edits with their verification, a
// promotion) or prepares a dialog: a background command, one at a time. While it runs every
// key but Esc and Ctrl+C is ignored, so the next dialog only takes keys pressed while it was
// on screen.
struct localWork {
  std::string what; // the status line while it runs
  base::Context ctx;
  bool interruptible = false; // Esc and Ctrl+C cancel ctx
  bool interrupted = false;
  base::Clock::time_point startedAt;
  // Of a promotion: how far it got. Esc or Ctrl+C says so, and a Ctrl+C within
  // kPromotionStopWindow after that cancels ctx.
  std::shared_ptr<promotionProgress> promotion;
  std::optional<base::Clock::time_point> stopOfferedAt;
};
inline constexpr std::chrono::seconds kPromotionStopWindow{3};

inline constexpr size_t kChatConversationLimit = 30;
// The transcript keeps at least this many rows, however small the window.
inline constexpr int kTranscriptMinRows = 3;
inline constexpr size_t kChatInputLimit = 100000;
// How long a paste without its end marker may go without a byte before the chat says it stalled
// (what came is in the input, the rest is added as it comes, Esc ends it).
inline constexpr std::chrono::seconds kPasteQuiet{5};
inline constexpr std::string_view kWelcomeLine = "Welcome to Quorvel. Ready for your commands.";

class model : public platform::terminal::Model {
public:
  // `workspace` is the folder the chat works on (the process's working folder at launch);
  // the task sandbox copies it and promotes into it.
  model(std::shared_ptr<Client> client, std::shared_ptr<CommandRegistry> registry, bool chatMode,
        Config config, std::filesystem::path workspace);

  Cmd init() override;
  // The three background requests of the service's catalogue (none without a client); each
  // ends with a catalogueMsg. init() starts them with the deadline's tick.
  std::vector<Cmd> catalogueRequests();
  Cmd update(const Msg& msg) override;
  std::string view() const override;
  // The open dialog is on the screen since `at`; when it settles (see dialogWatch).
  std::optional<base::Clock::time_point> shown(base::Clock::time_point at) override;
  // The open dialog counts as drawn again when it is: a key after a continue waits its settle.
  void screenLost() override;

  // ---- state (read and written by the chat's handlers and dialogs) ----
  platform::terminal::TextArea textInput;
  // The last input's echo in the transcript. When the request held less of the input than the
  // echo shows (the request put words of its own before it), the echo is drawn again.
  struct echoedInput {
    size_t at = 0;               // where it starts in `content`
    std::string text;            // as drawn
    std::string input;           // the input echoed
    size_t before = 0;           // its code points before the text the request carries ("/skill ")
    std::optional<size_t> shown; // the code points of it shown; nothing when shown whole
  };
  std::optional<echoedInput> lastEcho;
  platform::terminal::Viewport viewport{80, 20};
  platform::terminal::Spinner spinner;
  std::shared_ptr<CommandRegistry> registry;
  std::shared_ptr<Client> client;
  Config config;
  std::vector<Command> suggestions;
  int selectedIndex = -1;
  int width = 0;
  int height = 0;
  bool quitting = false;
  bool executing = false;
  std::vector<std::string> history;
  int historyIndex = -1;
  std::string historyDraft;
  std::string content;
  std::string lastModel;
  std::optional<base::Clock::time_point> execStartedAt;
  std::string execHint;
  std::vector<std::string> execHints;
  bool chatMode = false;
  approvalState state = approvalNone;
  std::vector<Action> pendingActions;
  std::vector<CodeEdit> pendingEdits;
  std::string pendingEditIntent;
  std::string pendingEditPreview;
  int currentActionIdx = 0;
  std::set<std::string> approvedSession;
  int approvalChoice = 0;
  // The batch in pendingActions was approved as a whole by the auto-approval rule, so its
  // following actions run without asking.
  bool autoApprovedBatch = false;
  std::vector<actionObservation> actionObservations;
  std::vector<ChatTurn> conversation;
  std::string openAIResponseID;
  // The catalogue lists still awaited (see catalogueList); a list given up ignores its answer.
  std::array<bool, 3> catalogueAwaited{};
  int64_t runtimeStep = 0;
  int64_t runtimeBudget = 4;
  // The task's first answer has set runtimeBudget; later answers do not change it.
  bool runtimeBudgetTaken = false;
  cmd::taskSandbox sandbox;
  // The last code-edit set applied in the task's sandbox failed verification with a report:
  // the end of the task then discards the sandbox instead of promoting it. Set by the edit
  // approval after each verification; cleared whenever the sandbox is cleared or promoted.
  bool editsFailedVerification = false;
  // How approved code edits are verified (tests put stand-in toolchains first on the path).
  verificationOptions verification;
  std::vector<std::string> modelOptions;
  int modelChoice = 0;
  std::vector<AgentProfile> personaOptions;
  int personaChoice = 0;
  int permissionsChoice = 0;
  std::string orgDefaultPersona;
  std::shared_ptr<const RunResponse> metrics;
  int64_t totalTokensUsed = 0;
  int64_t totalTokensSaved = 0;
  int64_t totalLatencyMS = 0;
  // What the open dialog has shown; written while it is drawn.
  mutable dialogWatch dialogSeen;

  // What the view and the busy timer ask of the outside world (tests give their own).
  std::shared_ptr<base::Clock> clock;
  std::function<std::string()> workingDirectory; // "" when unknown
  std::function<std::string()> gitBranch;
  // Background commands that use the run client take turns here (see onRunClient).
  std::shared_ptr<runLane> runClientLane;
  // The local work running, if any; the task sandbox is with it meanwhile.
  std::optional<localWork> localJob;
  // The agent run being waited for. Esc cancels it, so that it stops using the run client at
  // once, a new input does not wait for it and its late answer cannot replace the newer
  // run's response identifier; the message it then posts is dropped.
  std::optional<base::Context> awaitedRun;

  // ---- update loop ----
  Cmd handleKey(const platform::terminal::KeyMsg& msg);
  Cmd handleAgentResult(const agentResultMsg& msg);
  void pushInputHistory(std::string_view text);
  void navigateInputHistory(int delta);
  Cmd handleApprovalKey(const platform::terminal::Key& key);
  // Whether a key goes on to the open dialog: not while the view of the whole text has it,
  // nor Enter or a digit that came before the dialog was on the screen and settled, or too
  // soon after the last of them.
  bool dialogTakesKey(const platform::terminal::KeyMsg& msg);
  // What tells the open dialog from another ("" when none is open).
  std::string dialogIdentity() const;
  // Notes the dialog about to be drawn (none when no dialog is open).
  void noteDialogDrawn() const;

  // ---- shared model operations ----
  // Appends to the transcript and shows it; does not scroll.
  void appendContent(std::string_view text);
  // Appends "\n" and outside text (control characters removed) in `style`.
  void appendStyled(const platform::terminal::Style& style, std::string_view text);
  // Appends "\n" and outside text in the result style (colour 15, one column of padding).
  void appendResult(std::string_view text);
  void finishApproval();
  void finishEditApproval();
  std::pair<int64_t, bool> advanceRuntimeContinuation();
  void resetRuntimeContinuation();
  // The busy indicator of a background request: set with its hints, or cleared.
  void startBusy(std::string hint, std::vector<std::string> hints);
  void stopBusy();
  // The end of a task (a result with neither actions nor edits): promotes the sandbox, or
  // discards it when the last applied edits failed verification.
  Cmd finishTask();
  // Starts `job` as the local work, handing it the task sandbox and the work's context.
  Cmd startLocalWork(std::string what, bool interruptible,
                     std::function<Msg(std::shared_ptr<taskSandbox>, base::Context)> job);
  // Takes the task sandbox back from the finished local work; whether the user interrupted it.
  bool endLocalWork(const std::shared_ptr<taskSandbox>& returned);
  // The promotion of the task sandbox as local work.
  Cmd promoteSandbox();
  Cmd handleActionRun(const actionRunMsg& msg);
  Cmd handleEditReview(const editReviewMsg& msg);
  Cmd handleCodeEditsApplied(const codeEditsAppliedMsg& msg);
  void handlePromotion(const promotionMsg& msg);
  // Esc or Ctrl+C while the sandbox is promoted: says how far it got; a Ctrl+C soon after that
  // stops it after the piece at hand.
  void askToStopPromotion(const platform::terminal::Key& key);
  // Clears the sandbox and the verification mark of its edits.
  void clearTaskSandbox();
  // The result style at the current width.
  platform::terminal::Style resultStyle() const;

  // ---- handed to the dialogs and the input dispatch ----
  Cmd handleInput(std::string input);
  // A background command that uses the run client: it runs `job` once every such command
  // started before it has ended, so one request at a time uses the client, also after the
  // user stopped waiting for one.
  Cmd onRunClient(std::function<Msg()> job);
  // The context of a new agent run, remembered as the one waited for.
  base::Context startAgentRun();
  Cmd confirmAction();
  // Runs the current action after the decision `choice` (a denial ends the batch).
  Cmd decideAction(int choice);
  Cmd handleEditApprovalKey(const platform::terminal::Key& key);
  Cmd confirmCodeEdits();
  Cmd handleModelSelectionKey(const platform::terminal::Key& key);
  Cmd handlePermissionsSelectionKey(const platform::terminal::Key& key);
  Cmd handlePersonaSelectionKey(const platform::terminal::Key& key);
  Cmd handleFollowupKey(const platform::terminal::Key& key);
  // With maxRows > 0 the dialog is cut to that many rows where it can be: the command (at
  // most a third of the window's rows anyway), the description and the preview give way first,
  // each cut replaced by one line "… <n> more lines not shown".
  std::string renderApprovalPrompt(int maxRows = 0) const;
  std::string renderEditApprovalPrompt(int maxRows = 0) const;
  std::string renderModelPrompt() const;
  std::string renderPermissionsPrompt() const;
  std::string renderPersonaPrompt() const;
  std::string renderFollowupPrompt() const;

  // ---- view ----
  std::string renderHeader() const;
  std::string renderStatusBar() const;
  std::string currentExecHint() const;
  void renderSuggestions(std::string& out) const;

private:
  // ---- steps of handleKey ----
  void interruptAgentRun();
  void cancelDialog();
  Cmd handleDialogKey(const platform::terminal::KeyMsg& msg);
  void takePaste(const platform::terminal::Key& key);
  // A run of the user's input (a prompt, a skill's arguments): its message carries the cut the
  // request made of the input.
  Cmd runUserInput(std::function<agentResultMsg(const InputCutObserver&)> run);
  // The last echo drawn again to show what of its input `cut` sent, when it shows otherwise.
  void redrawEcho(const InputCut& cut);
  Cmd submitInput();
  void moveSuggestionOrScroll(int delta);

  // ---- steps of handleInput ----
  Cmd runCommandInput(const Command& entry, const std::string& input, const std::string& args,
                      const std::string& comment);
  Cmd listPersonas();
  // Empties the transcript and starts the conversation over (/clear, /new).
  Cmd clearChat(const std::string& name);
  Cmd compactConversation(const std::string& args);
  void openModelDialog();
  void openPermissionsDialog();
  Cmd runSkill(const Command& entry, const std::string& input, const std::string& args,
               const std::string& comment);
  Cmd runSystemCommandInput(const std::string& name, const std::string& args);
  Cmd promptAgent(const std::string& input, const std::string& comment);
  // Whether `text` (a prompt, or a command's argument text) may not leave because it holds a
  // key; the refusal then answers it in the transcript.
  bool refusedForKey(std::string_view text);

  // ---- steps of handleAgentResult ----
  const cmd::runtimeState* recordRunFigures(const agentResultMsg& msg);
  void keepAgentAnswer(const agentResultMsg& msg);
  void appendRunFigures(const RunResponse& r);
  Cmd proposeActions(const std::vector<Action>& actions, const cmd::runtimeState* rs);
  Cmd reviewCodeEdits(const agentResultMsg& msg);

  Cmd handleCatalogue(const catalogueMsg& m);
  void catalogueGivenUp(catalogueList list, std::string_view cause);
  bool catalogueLoading() const;

  void refreshSuggestions();
  void dropSuggestions();
  void completeSuggestion();
  // The status line, or the open dialog (cut to maxRows rows when positive).
  std::string statusLine(int maxRows = 0) const;
};

// The chat model of the launch: the text area, scroll view and spinner set up, every other
// field empty.
model initialModel(std::shared_ptr<Client> client, std::shared_ptr<CommandRegistry> registry,
                   bool chatMode, Config config, std::filesystem::path workspace);

// The message a run posts: the error alone, the refusal of code edits under an intent that
// does not execute, or the answer with the conversation reloaded from the file (actions are
// dropped when the answer carries code edits).
agentResultMsg agentResultFromRun(const Client& client, base::Result<RunResponse> result);

// True when the answer carries actions or edits and its text is a bare JSON object or array.
bool shouldSuppressStructuredAgentText(std::string_view text, bool hasActions, bool hasEdits);

// ---- view helpers ----
std::string displayNamespaceLabel(const Config& config);
bool looksLikeUUID(std::string_view text);
// `git rev-parse --abbrev-ref HEAD` in the working folder; "" (or git's output) on failure.
std::string getGitBranch();
// "MM:SS"; negative counts as 0; minutes are not limited to two digits.
std::string formatElapsed(std::chrono::nanoseconds d);

} // namespace cmd
