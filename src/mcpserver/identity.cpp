// Which coding agent and which model a session belongs to.
#include <array>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "mcpserver/server.h"
#include "mcpserver/status.h"
#include "quorvel/client.h"

namespace mcpserver {

namespace {

constexpr const char* kClientInfoSource = "initialize:clientInfo";

// First match wins, so a text naming two agents gets the earlier one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kAgentWords = {{
    {"rivez", "rivez"},
    {"claude", "claude"},
    {"cursor", "cursor"},
    {"copilot", "copilot"},
    {"windsurf", "windsurf"},
    {"gemini", "gemini"},
    {"kiro", "kiro"},
    {"cline", "cline"},
    {"continue", "continue"},
    {"opencode", "opencode"},
    {"goose", "goose"},
    {"qodo", "qodo"},
    {"factory", "droid"},
    {"droid", "droid"},
}};

} // namespace

std::string normalizeAgentType(std::string_view text) {
  std::string t = base::toLower(base::trimSpace(text));
  if (t.empty())
    return {};
  for (const auto& [word, agent] : kAgentWords) {
    if (t.find(word) != std::string::npos)
      return std::string(agent);
  }
  // The client's own text travels on as the X-Agent header of every service request; a line
  // break in it must not be able to add headers of its own.
  for (char& c : t) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = ' ';
  }
  return t;
}

identity detectAgentFromClientInfo(const mcp::ClientInfo& info) {
  std::string agent = normalizeAgentType(info.name + " " + info.title + " " + info.description);
  if (agent.empty())
    return {};
  return {agent, kClientInfoSource};
}

identity detectSessionModelIdentity() {
  std::string model = base::trimSpace(base::getEnv("QUORVEL_MODEL").value_or(""));
  if (model.empty())
    return {"", "fallback"};
  return {model, "env:QUORVEL_MODEL"};
}

std::string currentMCPAgentTypeForContext(const mcp::ToolRequest& request) {
  if (request.session && request.session->initialized()) {
    std::string agent = detectAgentFromClientInfo(request.session->clientInfo()).value;
    if (!agent.empty())
      return agent;
  }
  return currentMCPAgentType();
}

mcp::InitializedHook newInitializeIdentityHooks(std::shared_ptr<quorvel::Client> client) {
  return [client = std::move(client)](const mcp::InitializeInfo& info, mcp::Session&) {
    identity agent = detectAgentFromClientInfo(info.client);
    identity model = detectSessionModelIdentity();
    if (agent.value.empty() && model.value.empty())
      return;

    bootstrapStatus status = currentBootstrapStatus();
    if (!agent.value.empty()) {
      status.AgentType = agent.value;
      status.AgentDetectionSource = kClientInfoSource;
      if (client)
        client->WithAgent(agent.value);
    }
    if (!model.value.empty()) {
      status.Model = model.value;
      status.ModelDetectionSource = model.source;
      if (client)
        client->WithModel(model.value);
    }
    setBootstrapState(std::move(status));
  };
}

} // namespace mcpserver
