// The conversation file of a project and namespace, shared by direct prompts and the chat.
#include <array>
#include <filesystem>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cmd/run/client.h"

namespace cmd {

// Blanks the separators out of a name so it fits in a file name: "team/api v2" gives
// "team_api_v2", and a blank text gives "default".
std::string sanitizePathToken(std::string_view text) {
  std::string out = base::trimSpace(text);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ')
      c = '_';
  }
  return out.empty() ? "default" : out;
}

bool shouldResetConversation(std::string_view text) {
  // Phrases are matched as substrings of the lowered, trimmed text, so one inside a longer message
  // also triggers a reset.
  static constexpr std::array<std::string_view, 7> kPhrases = {"mudar de assunto",
                                                               "novo assunto",
                                                               "trocar de assunto",
                                                               "ignore o contexto anterior",
                                                               "ignorar contexto anterior",
                                                               "reset conversation",
                                                               "new topic"};
  std::string lowered = base::toLower(base::trimSpace(text));
  if (lowered.empty())
    return false;
  for (auto phrase : kPhrases) {
    if (base::contains(lowered, phrase))
      return true;
  }
  return false;
}

// Returns "" without an account directory; project "a/b" and a blank namespace give
// chat_history_a_b_default.json.
std::string Client::conversationStatePath() const {
  auto dir = base::accountDir();
  if (!dir)
    return "";
  std::string project = base::trimSpace(projectRef()).empty() ? "default" : projectRef();
  std::string ns = base::trimSpace(namespaceRef()).empty() ? "default" : namespaceRef();
  return (*dir /
          ("chat_history_" + sanitizePathToken(project) + "_" + sanitizePathToken(ns) + ".json"))
      .string();
}

// A missing path, an unreadable file or a failed decode all give an empty state, so a damaged file
// reads as a fresh conversation.
persistedConversation Client::loadConversationState() const {
  std::string path = conversationStatePath();
  if (path.empty())
    return {};
  auto content = base::readRegularFileFollowingLinks(path);
  if (!content)
    return {};
  auto state = base::record::decode<persistedConversation>(*content);
  if (!state)
    return {};
  return std::move(*state);
}

void Client::saveConversationState(const std::vector<ChatTurn>& turns,
                                   std::string_view lastResponseID,
                                   std::string_view metricsSessionID) const {
  // Without an account directory nothing is saved, and the write's own failure is ignored.
  std::string path = conversationStatePath();
  if (path.empty())
    return;
  persistedConversation state;
  // A conversation without turns is written as null.
  if (!turns.empty())
    state.Conversation = base::List<ChatTurn>(turns);
  state.LastOpenAIResponseID = std::string(lastResponseID);
  state.MetricsSessionID = std::string(metricsSessionID);
  // The history holds prompts and answers, which may carry pasted secrets: owner-only, and
  // written atomically so that a crash never leaves half a file.
  (void)base::writeFile(path, base::record::encode(state), 0600, true);
}

void Client::clearConversationState() const {
  saveConversationState({}, "", "");
}

void Client::ResetOpenAIConversationState() {
  // The new session ID is kept only in memory: clearing writes an empty one, which
  // restoreMetricsSessionID later replaces with the in-memory ID.
  lastOpenAIResponseID_.clear();
  metricsSessionID_ = base::newUUIDv4();
  clearConversationState();
}

bool Client::shouldUseOpenAIManagedState() const {
  std::string model = base::toLower(base::trimSpace(config_.Model));
  // "GPT-4o", "auto" and a blank model give true; any model not starting with "gpt" gives false.
  return model.empty() || model == "auto" || base::hasPrefix(model, "gpt");
}

// A stored session ID replaces the in-memory one; with none stored, the current ID is written,
// keeping the saved turns and response ID.
void Client::restoreMetricsSessionID() {
  persistedConversation state = loadConversationState();
  std::string stored = base::trimSpace(state.MetricsSessionID);
  if (stored.empty()) {
    saveConversationState(state.Conversation, state.LastOpenAIResponseID, metricsSessionID_);
    return;
  }
  metricsSessionID_ = std::move(stored);
}

} // namespace cmd
