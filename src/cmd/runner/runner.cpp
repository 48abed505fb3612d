#include "cmd/runner/runner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include "base/context.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cmd/run/budgets.h"
#include "cmd/run/client.h"
#include "cmd/run/orchestration.h"
#include "cmd/runner/code_edits.h"
#include "cmd/runner/edit_preview.h"
#include "cmd/runner/styles.h"
#include "cmd/runner/task_sandbox.h"
#include "cmd/runtime/runtime.h"
#include "cmd/runtime/sandbox.h"
#include "cmd/runtime/verification.h"
#include "platform/http_client.h"

namespace cmd {

namespace {

constexpr std::string_view kAllowActionQuestion = "Allow this action? [y/N]: ";
constexpr std::string_view kApplyEditsQuestion = "Apply these code changes? [y/N]: ";

// An action's printed output: its list of changes is the task copy's, not the working folder's
// (the service receives the output as it is).
std::string withChangesMarkedAsTheCopys(std::string_view output) {
  std::vector<std::string> lines = base::split(output, "\n");
  for (std::string& l : lines)
    if (l == "sandbox_changes:")
      l = "sandbox_changes (in the task's copy):";
  return base::join(lines, "\n");
}

// The waiting line while the first run is out: an animated glyph on its own thread, erased
// when stopped. Only on a terminal; otherwise it does nothing.
class consoleSpinner {
public:
  consoleSpinner(std::ostream& out, bool enabled) : out_(out) {
    if (enabled)
      thread_ = std::thread([this] { loop(); });
  }
  ~consoleSpinner() { stop(); }
  consoleSpinner(const consoleSpinner&) = delete;
  consoleSpinner& operator=(const consoleSpinner&) = delete;

  void stop() {
    if (!thread_.joinable())
      return;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
    out_ << "\r\x1b[K" << std::flush;
  }

private:
  void loop() {
    static constexpr std::string_view kFrames[] = {"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"};
    std::unique_lock lock(mu_);
    for (size_t i = 0; !stopped_; ++i) {
      out_ << "\r" << glyphStyle().render(kFrames[i % std::size(kFrames)]) << " Thinking..."
           << std::flush;
      cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopped_; });
    }
  }

  std::ostream& out_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The console of one task: every text from outside passes here on its way to the screen.
struct console {

  // A line in grey.
  void note(std::string_view text) { out << paintLines(dimStyle(), shown(text), colour) << "\n"; }
  void line(std::string_view text) { out << shown(text) << "\n"; }
  // Bidirectional and zero-width characters are shown too: they can make a printed result read
  // otherwise than it is.
  static std::string shown(std::string_view text) {
    return base::escapeInvisibleFormatting(base::stripTerminalControls(text));
  }
  // A line in red.
  void failure(std::string_view text) {
    static const platform::terminal::Style red =
        platform::terminal::Style().foreground(kFailureColour);
    out << paintLines(red, shown(text), colour) << "\n";
  }
  void error(std::string_view prefix, const base::Error& err) {
    out << "\n"
        << prefix << base::stripTerminalControls(platform::shownError(err).message()) << "\n";
  }

  // Asks `question`. Keys typed on the terminal before it was printed are dropped first: a
  // "y" typed while the last approved command ran must not approve the next action.
  bool ask(std::string_view question) {
    if (typedInput)
      ::tcflush(STDIN_FILENO, TCIFLUSH);
    return promptApprove(in, out, question);
  }

  std::ostream& out;
  std::istream& in;
  bool colour;
  bool typedInput; // `in` is standard input on a terminal
};

// One task from its first answer on.
class promptTask {
public:
  promptTask(Client& client, console& io, std::filesystem::path workspace)
      : client_(client), io_(io), workspace_(workspace), sandbox_(&client, std::move(workspace)) {}

  promptOutcome run(std::string_view prompt, RunResponse first) {
    std::string text = base::trimSpace(first.GeneratedText);
    if (!text.empty())
      io_.line(text);
    conversation_.push_back(ChatTurn{"user", base::trimSpace(prompt)});
    if (!text.empty())
      conversation_.push_back(ChatTurn{"assistant", text});

    std::optional<RunResponse> current = std::move(first);
    budget_ = taskRuntimeBudget(current->RuntimeState ? &*current->RuntimeState : nullptr);

    while (current) {
      // The copy of the workspace is made only for an answer that acts on it.
      if ((!current->ProposedActions.empty() || !current->CodeEdits.empty()) &&
          sandboxDir_.empty()) {
        auto dir = sandbox_.ensureTaskSandbox();
        if (!dir) {
          io_.error("Error: ", dir.error());
          failed_ = true;
          break;
        }
        sandboxDir_ = *dir;
      }
      if (!current->ProposedActions.empty()) {
        reviewActions(*current);
        if (!advanceRuntimeStep(step_, budget_)) {
          io_.note("Runtime continuation budget exhausted after tool execution.");
          break;
        }
        current =
            continueRun(buildToolObservationInput(observations_, step_, budget_), "tool_execution");
        continue;
      }
      if (current->CodeEdits.empty())
        break;
      if (!applyEdits(*current))
        break;
      if (!advanceRuntimeStep(step_, budget_)) {
        io_.note("Runtime continuation budget exhausted after verification failure.");
        break;
      }
      current = continueRun(buildVerificationFailureInput(report_, step_, budget_),
                            "verification_failure");
    }
    if (editsFailedVerification_)
      io_.note("Sandbox changes discarded: the last code changes failed verification.");
    // Without a code edit nothing promotes what the approved actions changed in the copy.
    const std::vector<std::string> notKept =
        editsApplied_ ? std::vector<std::string>{} : changedInTheCopy();
    sandbox_.clearTaskSandbox();
    if (sandbox_.endedProcesses > 0)
      io_.note(endedProcessesNote(std::exchange(sandbox_.endedProcesses, 0)));
    if (!notKept.empty())
      io_.failure("! Not kept: " + base::join(notKept, ", ") +
                  " (changed by approved actions in the task's copy, no code edit followed; the "
                  "chat keeps such changes)");
    displayMetrics(io_.out, &client_, current ? &*current : nullptr, io_.colour);
    return failed_ ? promptOutcome::failed : promptOutcome::completed;
  }

private:
  void reviewActions(const RunResponse& answer) {
    observations_.clear();
    for (const Action& action : answer.ProposedActions) {
      io_.out << "\n" << renderActionReview(action) << "\n";
      const bool approved = io_.ask(kAllowActionQuestion);
      actionObservation obs =
          approved ? observeAction(action, executeActionInRoot(&client_, sandboxDir_, action))
                   : deniedObservation(action);
      auto sent = client_.SubmitToolOutputs(ctx_, answer.ResponseID, {toolOutputOf(obs)});
      if (!sent)
        io_.error("Error submitting tool output: ", sent.error());
      if (approved && !base::trimSpace(obs.Output).empty())
        io_.note(withChangesMarkedAsTheCopys(obs.Output));
      if (approved && !obs.Error.empty())
        io_.failure("Action failed: " + obs.Error);
      observations_.push_back(std::move(obs));
    }
  }

  // Shows, asks and applies the answer's code edits. True when verification failed with a
  // report, so the service is asked for a fix; false when the task is over.
  bool applyEdits(const RunResponse& answer) {
    io_.out << "\n"
            << base::stripTerminalControls(
                   buildCodeEditApprovalPreview(sandboxDir_, answer.CodeEdits))
            << "\n";
    if (!io_.ask(kApplyEditsQuestion)) {
      io_.note("Code changes denied by user.");
      return false;
    }
    // Verification judges what a promotion would deliver: without the tool output it keeps back.
    verificationOptions verifying;
    verifying.leaveOut = [this, &answer] {
      return sandbox_.keptBackFromVerification(answer.CodeEdits);
    };
    verifying.asTaskFoundIt = [this] { return sandbox_.asTaskFoundIt(); };
    // "ok" is said of the tree the working folder gets, the user's work kept in it.
    verifying.deliver = [this] { return sandbox_.deliverInCopy(ctx_); };
    auto applied = applyCodeEditsInRoot(ctx_, answer.CodeEdits, answer.Intent, sandboxDir_,
                                        workspace_, verifying);
    if (!applied) {
      io_.error("Error: ", applied.error());
      failed_ = true;
      return false;
    }
    sandbox_.taskSandboxDirty = true;
    editsApplied_ = true;
    sandbox_.noteAppliedEdits(answer.CodeEdits);
    io_.note(applied->log);
    editsFailedVerification_ =
        applied->verificationFailed && !base::trimSpace(applied->report).empty();
    if (editsFailedVerification_) {
      report_ = applied->report;
      return true;
    }
    if (!applied->notVerified.empty())
      sandbox_.noteForPromotion(applied->notVerified);
    auto promoted = sandbox_.promoteTaskSandbox(ctx_);
    if (!promoted) {
      io_.error("Error promoting sandbox: ", promoted.error());
      failed_ = true;
      return false;
    }
    if (!base::trimSpace(promoted->summary).empty())
      io_.note(promoted->summary);
    if (promoted->failed)
      failed_ = true; // the summary lists the paths left unwritten
    if (!promoted->syncFailure.empty()) {
      io_.failure(promoted->syncFailure);
      failed_ = true;
    }
    return false;
  }

  // The paths the copy holds otherwise than it was made (created, changed or deleted), as the
  // actions' change lists show them: without the tool output git ignores.
  std::vector<std::string> changedInTheCopy() {
    if (sandboxDir_.empty())
      return {};
    const std::filesystem::path root = sandboxDir_;
    snapshotOutcome now = snapshotRuntimeTree(root);
    if (now.error)
      return {};
    const runtimeTreeSnapshot& before = sandbox_.taskSandboxBase;
    const runtimeTreeSnapshot after = withoutToolOutput(root, before, now.snapshot);
    std::vector<std::string> paths;
    for (const auto& [path, snap] : after) {
      auto it = before.find(path);
      if (it == before.end() || it->second != snap)
        paths.push_back(path);
    }
    for (const auto& [path, snap] : before)
      if (!after.contains(path))
        paths.push_back(path);
    std::ranges::sort(paths);
    return paths;
  }

  std::optional<RunResponse> continueRun(const std::string& input, std::string_view phase) {
    runtimeContinuationState state{std::string(phase), step_, budget_};
    auto next = client_.RunWithConversationAndRuntimeState(base::withTimeout(ctx_, kRunTurnTimeout),
                                                           input, conversation_, state);
    if (!next) {
      io_.error("Error: ", next.error());
      failed_ = true;
      return std::nullopt;
    }
    std::string text = base::trimSpace(next->GeneratedText);
    if (!text.empty()) {
      io_.out << "\n";
      io_.line(text);
      conversation_.push_back(ChatTurn{"assistant", text});
    }
    return std::move(*next);
  }

  Client& client_;
  console& io_;
  std::filesystem::path workspace_;
  taskSandbox sandbox_;
  base::Context ctx_ = base::Context::background();
  std::string sandboxDir_;
  std::vector<ChatTurn> conversation_;
  std::vector<actionObservation> observations_;
  std::string report_;
  int64_t budget_ = kDefaultRuntimeBudget;
  int64_t step_ = 0;
  // The last applied edits failed verification and were never promoted.
  bool editsFailedVerification_ = false;
  // Code edits were written in the copy: what follows them (a promotion, or the note of a
  // failed verification) speaks for the copy's changes.
  bool editsApplied_ = false;
  // A run, the sandbox, applying the edits or their promotion failed.
  bool failed_ = false;
};

} // namespace

std::string renderActionReview(const Action& action) {
  // The type and the command stay on their own line whatever they hold, and further lines of
  // the description are indented: a line break in outside text must not forge a field.
  auto oneLine = [](std::string_view text) {
    return base::escapeLineBreaks(base::trimSpace(text));
  };
  std::string description =
      base::replaceAll(base::escapeInvisibleFormatting(
                           base::stripTerminalControls(base::trimSpace(action.Description))),
                       "\n", "\n  ");
  return "Proposed action\nType: " + oneLine(action.Type) +
         "\nCommand: " + oneLine(action.Command) + "\nDescription: " + description;
}

bool promptApprove(std::istream& in, std::ostream& out, std::string_view question) {
  out << question << std::flush;
  std::string line;
  if (!std::getline(in, line) || in.eof())
    return false;
  std::string answer = base::toLower(base::trimSpace(line));
  return answer == "y" || answer == "yes";
}

void displayMetrics(std::ostream& out, const Client* client, const RunResponse* answer,
                    bool colour) {
  if (answer == nullptr)
    return;
  auto grey = [&](std::string_view text) {
    out << paintLines(dimStyle(), base::stripTerminalControls(text), colour) << "\n";
  };
  grey("\n---");
  // The service's figures may be anything: the saving is never negative and never wraps.
  int64_t saved = 0;
  if (answer->EstimatedTokensWithoutQuorvel > answer->TokensUsed &&
      __builtin_sub_overflow(answer->EstimatedTokensWithoutQuorvel, answer->TokensUsed, &saved))
    saved = std::numeric_limits<int64_t>::max();
  grey(fmt::format("Tokens: {} (↓ {}, {:.0f}%)", answer->TokensUsed, saved,
                   answer->TokensSavedPercentage));
  grey(fmt::format("Latency: {}ms", answer->LatencyMS));
  if (client != nullptr) {
    std::string summary = client->ContextTelemetrySummary();
    if (!base::trimSpace(summary).empty())
      grey(summary);
  }
  grey("--------------");
}

actionExecutionResult toolOutputOf(const actionObservation& observation) {
  actionExecutionResult r;
  r.Output = observation.ContextOutput.empty() ? observation.Output : observation.ContextOutput;
  r.ContextOutput = observation.Output.empty() ? r.Output : observation.Output;
  r.Error = observation.Error;
  r.ExitCode = observation.ExitCode;
  r.TimedOut = observation.TimedOut;
  return r;
}

int64_t taskRuntimeBudget(const runtimeState* first) {
  if (first == nullptr || first->Budget < 1)
    return kDefaultRuntimeBudget;
  return std::min(first->Budget, kMaxRuntimeBudget);
}

bool advanceRuntimeStep(int64_t& step, int64_t budget) {
  if (budget < 1)
    budget = kDefaultRuntimeBudget;
  if (step >= budget)
    return false;
  ++step;
  return true;
}

promptOutcome runOnce(Client& client, std::string_view prompt, std::ostream& out,
                      std::istream& in) {
  // Output piped into a reader that stops early must not end the process before the task
  // sandbox is removed: a closed pipe then only makes the writes fail.
  std::signal(SIGPIPE, SIG_IGN);
  const bool terminal = &out == &std::cout && standardOutputIsTerminal();
  console io{out, in, terminal, &in == &std::cin && ::isatty(STDIN_FILENO) == 1};
  try {
    std::optional<InputCut> cut;
    base::Result<RunResponse> first = [&] {
      consoleSpinner spinner(out, terminal);
      return client.Run(base::withTimeout(base::Context::background(), kRunTurnTimeout), prompt,
                        [&cut](const InputCut& c) { cut = c; });
    }();
    // Before the answer: the user must not read it as an answer to all they wrote.
    if (cut)
      io.failure(inputCutLine(*cut));
    if (!first) {
      io.error("Error: ", first.error());
      return promptOutcome::failed;
    }
    std::error_code ec;
    std::filesystem::path workspace = std::filesystem::current_path(ec);
    return promptTask(client, io, workspace).run(prompt, std::move(*first));
  } catch (const std::bad_alloc&) {
    // The task is given up, its sandbox removed on the way here.
    io.error("Error: ", base::Error("out of memory"));
    return promptOutcome::failed;
  }
}

} // namespace cmd
