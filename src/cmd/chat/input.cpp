// What the chat does with one submitted input: it echoes it, starts a new task, and routes it
// to a built-in command, a dialog, a registry skill, a system command, or the agent as a
// streamed prompt. Service calls run as background commands that post one message each.
#include <algorithm>
#include <array>
#include <iostream>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "base/text.h"
#include "cliapp/root_command.h"
#include "cmd/chat/model.h"
#include "cmd/chat/run_lane.h"
#include "cmd/chat/system_commands.h"
#include "cmd/run/intent.h"
#include "cmd/run/prompt_guard.h"
#include "cmd/runner/styles.h"

namespace cmd {

namespace term = platform::terminal;

namespace {

Msg commandResult(std::string output) {
  commandResultMsg m;
  m.output = std::move(output);
  return m;
}

// Longer inputs, and inputs of several lines, are echoed under a label (a paste, usually).
constexpr size_t kEchoBytes = 200;

constexpr std::array<std::string_view, 6> kModelOptions = {
    "auto",  "gpt-4o-mini", "gpt-4o", "claude-3-haiku-20240307", "claude-3-5-sonnet-20240620",
    "llama3"};

// The bytes of the first `n` code points of `text`, counted as the input budget counts them.
size_t bytesOfRunes(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k)
    i += base::decodeRune(text.substr(i)).size;
  return i;
}

// The echo of an input: all of it, or, when the request holds only its first `sent` code points,
// that part and a line saying how many lines did not go.
std::string echoText(const std::string& input, std::optional<size_t> sent = std::nullopt) {
  std::string_view part = input;
  std::string notSent;
  if (sent) {
    const size_t at = bytesOfRunes(input, *sent);
    if (at < input.size()) {
      part = std::string_view(input).substr(0, at);
      const auto rest = std::ranges::count(std::string_view(input).substr(at), '\n');
      notSent = rest == 0   ? "[the rest of this line was not sent]"
                : rest == 1 ? "[1 more line was not sent]"
                            : fmt::format("[{} more lines were not sent]", rest);
    }
  }
  std::string shown = base::stripTerminalControls(part);
  if (!notSent.empty())
    shown += "\n" + dimStyle().render(notSent);
  if (input.size() <= kEchoBytes && input.find('\n') == std::string::npos)
    return shown;
  size_t lines = static_cast<size_t>(std::ranges::count(input, '\n')) + 1;
  return dimStyle().render(fmt::format("[Pasted Text: {} lines]", lines)) + "\n\n" + shown;
}

// Both commands, the first (a pending reset) ahead; just the second when there is no first.
Cmd inOrder(Cmd first, Cmd second) {
  if (!first)
    return second;
  return term::batch({std::move(first), std::move(second)});
}

void appendTurn(std::vector<ChatTurn>& turns, ChatTurn turn) {
  turns.push_back(std::move(turn));
  if (turns.size() > kChatConversationLimit)
    turns.erase(turns.begin(), turns.end() - static_cast<long>(kChatConversationLimit));
}

} // namespace

// The figures of the last result, appended to what is sent so the service can relate turns.
std::string metricsComment(const RunResponse* last) {
  if (!last)
    return "";
  int64_t saved = std::max<int64_t>(last->EstimatedTokensWithoutQuorvel - last->TokensUsed, 0);
  return fmt::format("\n\n<!-- QUORVEL_METRICS: response_id={} tokens_used={} tokens_saved={} "
                     "efficiency={:.0f}% model={} -->",
                     last->ResponseID, last->TokensUsed, saved, last->TokensSavedPercentage,
                     last->Model);
}

base::Context model::startAgentRun() {
  awaitedRun = base::withCancel(base::withTimeout(base::Context::background(), kRunTurnTimeout));
  return *awaitedRun;
}

Cmd model::onRunClient(std::function<Msg()> job) {
  if (!runClientLane)
    runClientLane = std::make_shared<runLane>();
  return runClientLane->command(std::move(job));
}

namespace {

// Drops the service's response chain and empties the conversation file: at once when no
// request uses the client, else in the client's next turn.
Cmd resetServiceConversation(model& m) {
  std::shared_ptr<Client> c = m.client;
  if (!c)
    return {};
  if (!m.runClientLane || m.runClientLane->idle()) {
    c->ResetOpenAIConversationState();
    return {};
  }
  return m.onRunClient([c]() -> Msg {
    c->ResetOpenAIConversationState();
    return {};
  });
}

// The conversation of the chat and of the service, and the task's sandbox, start over.
Cmd resetConversation(model& m) {
  m.conversation.clear();
  m.openAIResponseID.clear();
  Cmd reset = resetServiceConversation(m);
  m.clearTaskSandbox();
  return reset;
}

// The login asks its questions on the terminal, which the chat hands over meanwhile.
Cmd loginInForeground() {
  return term::runInForeground([] {
    std::cout.flush();
    (void)cliapp::ExecuteWithArgs({"auth", "login"});
    std::cout.flush();
    std::cerr.flush();
    return commandResult("Auth sequence finished.");
  });
}

} // namespace

Cmd model::handleInput(std::string input) {
  // A new task: an earlier task's sandbox and unpromoted changes go, unless its promotion left
  // paths unwritten; then this task goes on in it and its end promotes them again.
  if (!sandbox.promotionIncomplete)
    clearTaskSandbox();
  resetRuntimeContinuation();

  std::optional<Command> entry;
  std::string args;
  if (base::hasPrefix(input, "/") && registry) {
    size_t blank = input.find(' ');
    std::string word = input.substr(0, blank);
    if (blank != std::string::npos)
      args = input.substr(blank + 1);
    entry = registry->Get(word);
  }
  const std::string comment = metricsComment(metrics.get());

  // What of the input a request will hold: a prompt sends the input, a skill its arguments,
  // each with the metrics comment after it.
  std::optional<size_t> sent;
  size_t before = 0;
  if (!entry || entry->IsSkill) {
    const std::string_view text = entry ? std::string_view(input).substr(input.size() - args.size())
                                        : std::string_view(input);
    std::string_view kept = text;
    while (!kept.empty() && std::string_view(" \t\n\r\v\f").find(kept[0]) != std::string_view::npos)
      kept.remove_prefix(1);
    before = inputCodePoints(std::string_view(input).substr(0, input.size() - kept.size()));
    if (auto cut = inputCut(std::string(kept) + comment))
      sent = before + cut->sent;
  }
  const std::string echo = "\n" + accentStyle().render("❯ ") + echoText(input, sent);
  lastEcho = echoedInput{content.size(), echo, input, before, sent};
  appendContent(echo);
  viewport.gotoBottom();

  // A command's arguments leave as a prompt's do (a search, a skill's input, compaction's
  // instructions), so they are judged alike.
  if (entry && refusedForKey(args))
    return {};
  if (entry)
    return runCommandInput(*entry, input, args, comment);
  return promptAgent(input, comment);
}

// A registered command: a built-in one, a dialog, a registry skill or a system command.
Cmd model::runCommandInput(const Command& entry, const std::string& input, const std::string& args,
                           const std::string& comment) {
  const std::string& name = entry.Name;
  if (name == "/personas")
    return listPersonas();
  if (name == "/clear" || name == "/new")
    return clearChat(name);
  if (name == "/compact")
    return compactConversation(args);
  if (name == "/exit")
    return term::quit();
  if (name == "/auth")
    return loginInForeground();
  bool blankArgs = base::trimSpace(args).empty();
  if ((name == "/models" || name == "/model") && blankArgs) {
    openModelDialog();
    return {};
  }
  if (name == "/permissions" && blankArgs) {
    openPermissionsDialog();
    return {};
  }
  if (entry.IsSkill)
    return runSkill(entry, input, args, comment);
  return runSystemCommandInput(name, args);
}

Cmd model::listPersonas() {
  std::shared_ptr<Client> c = client;
  if (!c)
    return {};
  return onRunClient([c]() -> Msg {
    auto profiles = c->ListAgentProfiles(base::Context::background());
    if (!profiles) {
      agentResultMsg failed;
      failed.err = profiles.error();
      return failed;
    }
    return personaListMsg{std::move(*profiles), false};
  });
}

Cmd model::clearChat(const std::string& name) {
  content.clear();
  viewport.setContent("");
  viewport.gotoTop();
  Cmd reset = resetConversation(*this);
  if (name == "/clear")
    return reset;
  Cmd note = [] { return commandResult("Started a new conversation session. Chat cleared."); };
  return inOrder(std::move(reset), std::move(note));
}

Cmd model::compactConversation(const std::string& args) {
  std::shared_ptr<Client> c = client;
  startBusy(
      "compacting persisted conversation",
      {"loading stored conversation", "summarizing prior turns", "persisting compacted history"});
  if (!c)
    return {};
  return onRunClient([c, instructions = args]() -> Msg {
    auto r = c->CompactConversationState(base::Context::background(), instructions);
    if (!r)
      return commandResult("Error compacting conversation: " + r.error().message());
    std::vector<ChatTurn> turns(r->first.Conversation.begin(), r->first.Conversation.end());
    size_t recent = turns.empty() ? 0 : turns.size() - 1;
    return compactConversationMsg{
        fmt::format("Conversation compacted. Persisted summary plus {} recent turns.", recent),
        std::move(turns)};
  });
}

void model::openModelDialog() {
  state = approvalModel;
  modelOptions.assign(kModelOptions.begin(), kModelOptions.end());
  std::string current = base::trimSpace(config.Model);
  if (current.empty())
    current = "auto";
  auto it = std::ranges::find_if(modelOptions,
                                 [&](const std::string& o) { return base::equalFold(o, current); });
  modelChoice = it == modelOptions.end() ? 0 : static_cast<int>(it - modelOptions.begin());
}

void model::openPermissionsDialog() {
  state = approvalPermissions;
  permissionsChoice = base::equalFold(base::trimSpace(config.Permissions), "full_access") ? 1 : 0;
}

// A registry skill, run by the agent with the conversation.
Cmd model::runSkill(const Command& entry, const std::string& input, const std::string& args,
                    const std::string& comment) {
  std::shared_ptr<Client> c = client;
  const std::string& name = entry.Name;
  std::string skillInput = base::trimSpace(args);
  Cmd reset;
  if (shouldResetConversation(input))
    reset = resetConversation(*this);
  appendTurn(conversation, {"user", input});
  startBusy("executing skill " + name,
            {"validating skill and input", "retrieving relevant context", "compressing context",
             "applying organization/project rules", "generating response", "finalizing output"});
  if (!c)
    return reset;
  skillInput += comment;
  Cmd run = runUserInput([c, ctx = startAgentRun(), trigger = name, id = entry.SkillID, skillInput,
                          turns = conversation](const InputCutObserver& onCut) {
    auto r = c->ExecuteSkillWithConversation(ctx, trigger, id, skillInput, turns, onCut);
    return agentResultFromRun(*c, std::move(r));
  });
  return inOrder(std::move(reset), std::move(run));
}

// A system command, run with the session's figures.
Cmd model::runSystemCommandInput(const std::string& name, const std::string& args) {
  std::shared_ptr<Client> c = client;
  startBusy("running command " + name,
            {"preparing command execution", "running command", "collecting output"});
  systemCommandContext ctx;
  ctx.client = c.get();
  ctx.config = config;
  ctx.totalTokensUsed = totalTokensUsed;
  ctx.totalTokensSaved = totalTokensSaved;
  ctx.totalLatencyMS = totalLatencyMS;
  ctx.lastModel = lastModel;
  ctx.workDir = sandbox.workspaceRoot;
  return onRunClient([c, ctx = std::move(ctx), name, args]() -> Msg {
    systemCommandResult r = runSystemCommand(ctx, name, args);
    return commandResultMsg{std::move(r.output), r.neutralised, std::move(r.model),
                            std::move(r.permissions)};
  });
}

Cmd model::runUserInput(std::function<agentResultMsg(const InputCutObserver&)> run) {
  return onRunClient([run = std::move(run)]() -> Msg {
    std::optional<InputCut> cut;
    agentResultMsg msg = run([&cut](const InputCut& c) { cut = c; });
    msg.inputCut = cut;
    return msg;
  });
}

void model::redrawEcho(const InputCut& cut) {
  if (!lastEcho)
    return;
  echoedInput& e = *lastEcho;
  const size_t shown = e.before + (cut.sent > cut.inputAt ? cut.sent - cut.inputAt : 0);
  if (e.shown == shown || content.compare(e.at, e.text.size(), e.text) != 0)
    return;
  std::string echo = "\n" + accentStyle().render("❯ ") + echoText(e.input, shown);
  content.replace(e.at, e.text.size(), echo);
  viewport.setContent(content);
  e.text = std::move(echo);
  e.shown = shown;
}

bool model::refusedForKey(std::string_view text) {
  auto refusal = promptKeyRefusal(text, client ? client->config() : config);
  if (!refusal)
    return false;
  appendStyled(term::Style().foreground(kFailureColour), *refusal);
  viewport.gotoBottom();
  return true;
}

// A prompt for the agent.
Cmd model::promptAgent(const std::string& input, const std::string& comment) {
  std::shared_ptr<Client> c = client;
  if (c && base::trimSpace(c->config().APIKey).empty()) {
    appendStyled(term::Style().foreground(kFailureColour), std::string(kNotAuthenticated));
    viewport.gotoBottom();
    return {};
  }
  if (refusedForKey(input))
    return {};
  Cmd reset;
  if (shouldResetConversation(input))
    reset = resetConversation(*this);
  appendTurn(conversation, {"user", input});
  startBusy("fetching context and generating response",
            {"understanding request", "retrieving relevant context", "compressing context",
             "applying rules and policies", "generating response", "finalizing output"});
  if (!c)
    return reset;
  Cmd run = runUserInput(
      [c, ctx = startAgentRun(), prompt = input + comment](const InputCutObserver& onCut) {
        // The answer is shown when the run has ended; streamed text is not shown meanwhile.
        auto result = c->StreamRun(ctx, prompt, nullptr, onCut);
        return agentResultFromRun(*c, std::move(result));
      });
  return inOrder(std::move(reset), std::move(run));
}

} // namespace cmd
