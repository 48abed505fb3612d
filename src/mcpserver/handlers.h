#pragma once
// The tool handlers, one constructor per tool, each bound to the process's one service client.
// A handler reads its own arguments, returns one text or error result and never fails the
// protocol call.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/server.h"
#include "quorvel/records.h"

namespace quorvel {
class Client;
}

namespace mcpserver {

using sharedClient = std::shared_ptr<quorvel::Client>;

// Code graph, change, context and organization tools.
mcp::ToolHandler makeContextHandler(sharedClient client);
mcp::ToolHandler makeGraphHandler(sharedClient client);
mcp::ToolHandler makeCallersHandler(sharedClient client);
mcp::ToolHandler makeCalleesHandler(sharedClient client);
mcp::ToolHandler makeImpactHandler(sharedClient client);
mcp::ToolHandler makeChangesHandler(sharedClient client);
mcp::ToolHandler makeChangesFileHandler(sharedClient client);
mcp::ToolHandler makeChangesSummaryHandler(sharedClient client);
mcp::ToolHandler makeOrgSummaryHandler(sharedClient client);
mcp::ToolHandler makeOrgGraphHandler(sharedClient client);
mcp::ToolHandler makeOrgEndpointsHandler(sharedClient client);
mcp::ToolHandler makeOrgDependenciesHandler(sharedClient client);
mcp::ToolHandler makeOrgSearchHandler(sharedClient client);
mcp::ToolHandler makeOrgImpactHandler(sharedClient client);

// ---- shared by the handlers

// The record as JSON indented by two spaces, with Go's escapes and null for absent lists.
template <class T> std::string indentedJSON(const T& v) {
  base::gojson::Options opts;
  opts.indent = "  ";
  return quorvel::encodeJSON(v, opts);
}

// "<format prefix><error text>", e.g. failure("Failed to get graph: ", err).
mcp::ToolResult failure(std::string_view prefix, const base::Error& err);

// Finalises an answer of category "evidence" (its trimmed length as evidence bytes) and
// returns it as the text result.
mcp::ToolResult evidenceAnswer(const mcp::ToolRequest& request, quorvel::Client* client,
                               std::string_view toolName, std::string_view text,
                               std::string_view projectID, std::string_view namespaceID);

} // namespace mcpserver
