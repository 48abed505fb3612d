#pragma once
// The tool handlers, one constructor per tool, each bound to the process's one service client.
// A handler reads its own arguments, returns one text or error result and never fails the
// protocol call.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/server.h"
#include "mcpserver/namespace_scope.h"
#include "mcpserver/tool_args.h"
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

// Memory, sync, write-back, status and usage tools.
mcp::ToolHandler makeSyncHandler(sharedClient client);
mcp::ToolHandler makeWriteBackHandler(sharedClient client);
mcp::ToolHandler makeMemoryWriteHandler(sharedClient client);
mcp::ToolHandler makeMemoryListHandler(sharedClient client);
mcp::ToolHandler makeMemorySearchHandler(sharedClient client);
mcp::ToolHandler makeStatusHandler(sharedClient client);
mcp::ToolHandler makeUsageHandler(sharedClient client);

// Skill, workflow and command execution tools.
mcp::ToolHandler makeSkillsListHandler(sharedClient client);
mcp::ToolHandler makeWorkflowsListHandler(sharedClient client);
mcp::ToolHandler makeSkillExecuteHandler(sharedClient client);
mcp::ToolHandler makeExecuteCommandHandler(sharedClient client);
// Session tools: the process-wide repository watcher.
mcp::ToolHandler makeWatchStartHandler(sharedClient client);
mcp::ToolHandler makeWatchStopHandler(sharedClient client);
mcp::ToolHandler makeRulesHandler(sharedClient client);
// Session tools: the bootstrap status and the active persona.
mcp::ToolHandler makeSessionBootstrapStatusHandler(sharedClient client);
mcp::ToolHandler makeGetPersonaHandler(sharedClient client);
mcp::ToolHandler makePersonaHandler(sharedClient client);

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

// A tool of one project and namespace: scope, then its required argument (when it has one),
// then the service call; the answer goes back as indented JSON.
template <class Call>
mcp::ToolHandler scopedHandler(sharedClient client, std::string tool, std::string required,
                               std::string failPrefix, Call call) {
  return [client = std::move(client), tool = std::move(tool), required = std::move(required),
          failPrefix = std::move(failPrefix), call](const mcp::ToolRequest& req) {
    const Args& args = getArgs(req);
    auto scope = resolveProjectAndNamespace(args);
    if (!scope)
      return mcp::ToolResult::error(scope.error().message());
    if (!required.empty() && getStringArg(args, required).empty())
      return mcp::ToolResult::error(required + " is required");
    auto answer = call(req.ctx, *client, *scope, args);
    if (!answer)
      return failure(failPrefix, answer.error());
    return evidenceAnswer(req, client.get(), tool, indentedJSON(*answer), scope->projectID,
                          scope->namespaceID);
  };
}

// A tool without a scope (the organization-wide ones, usage, workflows): its required
// argument, when it has one, is checked first.
template <class Call>
mcp::ToolHandler orgHandler(sharedClient client, std::string tool, std::string required,
                            std::string failPrefix, Call call) {
  return [client = std::move(client), tool = std::move(tool), required = std::move(required),
          failPrefix = std::move(failPrefix), call](const mcp::ToolRequest& req) {
    const Args& args = getArgs(req);
    if (!required.empty() && getStringArg(args, required).empty())
      return mcp::ToolResult::error(required + " is required");
    auto answer = call(req.ctx, *client, args);
    if (!answer)
      return failure(failPrefix, answer.error());
    return evidenceAnswer(req, client.get(), tool, indentedJSON(*answer), "", "");
  };
}

} // namespace mcpserver
