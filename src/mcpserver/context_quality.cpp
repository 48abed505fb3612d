#include "mcpserver/context_quality.h"

namespace mcpserver {

// Seams for the context-quality feedback; they record and score nothing yet.
void recordContextSuggestions(const quorvel::ContextResult*) {}

int contextFeedbackScore(std::string_view) {
  return 0;
}

} // namespace mcpserver
