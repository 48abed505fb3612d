// Stand-in for the input dispatch until it lands: every input starts a new task and goes to
// the agent as a streamed prompt; "/exit" leaves the chat.
#include "base/terminal_text.h"
#include "cmd/chat/model.h"
#include "cmd/runner/styles.h"

namespace cmd {

Cmd model::handleInput(std::string input) {
  clearTaskSandbox();
  resetRuntimeContinuation();
  appendContent("\n" + accentStyle().render("❯ ") + base::stripTerminalControls(input));
  viewport.gotoBottom();
  if (input == "/exit")
    return platform::terminal::quit();

  conversation.push_back({"user", input});
  if (conversation.size() > kChatConversationLimit)
    conversation.erase(conversation.begin());
  startBusy("fetching context and generating response",
            {"understanding request", "retrieving relevant context", "compressing context",
             "applying rules and policies", "generating response", "finalizing output"});
  std::shared_ptr<Client> c = client;
  if (!c)
    return {};
  return [c, input]() -> Msg {
    auto result = c->StreamRun(base::Context::background(), input, nullptr);
    return agentResultFromRun(*c, std::move(result));
  };
}

} // namespace cmd
