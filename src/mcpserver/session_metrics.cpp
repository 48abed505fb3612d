#include "mcpserver/session_metrics.h"

namespace mcpserver {

// Seams for the session totals; they count and store nothing yet.
void recordSessionToolMetrics(std::string_view, int64_t, int64_t, int64_t, int64_t) {}

void persistDirectMCPToolMetrics(const base::Context&, quorvel::Client*, std::string_view,
                                 std::string_view) {}

} // namespace mcpserver
