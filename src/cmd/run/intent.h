#pragma once
// Intent and task shape: the keyword heuristic, the check of the service's classification,
// the task-shape profiles, the scoping and anchor sentences, and the intent keys of a run's
// context.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/run/records.h"
#include "quorvel/execute_command.h"

namespace cmd {

// intent ("fix", "analyze", "implement", "explain", "context" or ""), trigger ("/" and the
// intent, or "") and where the decision came from.
struct intentTriple {
  std::string intent;
  std::string trigger;
  std::string source; // "heuristic", "classifier" or "explicit_trigger"
  bool operator==(const intentTriple&) const = default;
};

using quorvel::taskShapeProfile;

intentTriple inferIntent(std::string_view input);
// The classifier's word when it is one of the five intents, else "".
std::string normalizeClassifiedIntentLocal(std::string_view raw);
taskShapeProfile inferTaskShapeProfile(std::string_view input, std::string_view intent);
std::string buildAutomaticScopingInstruction(std::string_view intent,
                                             const taskShapeProfile& profile);
// Writes the intent keys into `context` (null becomes an object) and returns it.
nlohmann::ordered_json& enrichIntentContext(nlohmann::ordered_json& context, std::string_view input,
                                            std::string_view intent);

std::string lastAssistantMessage(const std::vector<ChatTurn>& turns);
// "en", "es", "pt-BR" or "" for an input that is exactly a language request.
std::string detectLanguageFollowup(std::string_view input);
// "fix", "execute" or "implement", in any case and with blanks around.
bool isExecutionIntent(std::string_view intent);
std::string buildAnchorInstruction(const nlohmann::ordered_json& context);
// The texts of a list value, trimmed, without blanks and duplicates, sorted.
std::vector<std::string> normalizedContextStringList(const nlohmann::ordered_json* value);

// The command forms the local action runtime accepts, as sent to the service.
const std::vector<std::string>& localRuntimeCapabilities();

} // namespace cmd
