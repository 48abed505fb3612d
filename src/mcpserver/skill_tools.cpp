// The tools that list and run the organization's skills, workflows and commands.
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"
#include "mcpserver/handlers.h"
#include "mcpserver/namespace_scope.h"
#include "mcpserver/output_budget.h"
#include "mcpserver/server.h"
#include "mcpserver/session_metrics.h"
#include "mcpserver/status.h"
#include "mcpserver/tool_args.h"
#include "mcpserver/tool_output_compaction.h"
#include "quorvel/client.h"

namespace mcpserver {

namespace {

// The text an execution returns: its rendered prompt, else the whole answer as JSON (cut),
// compacted for the agent.
std::string executionText(std::string_view toolName, std::string_view input,
                          const quorvel::SkillExecuteResult& result) {
  // The rendered prompt wins. Only when the execution returned none is the whole result serialized
  // through marshalFallbackForMCP, so the agent never gets an empty answer from a successful run.
  std::string text = result.RenderedPrompt;
  if (text.empty())
    text = marshalFallbackForMCP(quorvel::toJSON(result));
  // Compaction is told the tool name and the caller's input as well as the text, which lets both
  // execution tools below share this one helper.
  return compactMCPToolOutput(toolName, input, text);
}

} // namespace

// An absent project_uuid reaches ListSkills as an empty id. The answer passes through
// evidenceAnswer with that project id and an empty namespace.
mcp::ToolHandler makeSkillsListHandler(sharedClient client) {
  // The client is moved into the lambda, so every call of the returned handler uses that one
  // shared client.
  return [client = std::move(client)](const mcp::ToolRequest& req) {
    const std::string projectID = getStringArg(getArgs(req), "project_uuid");
    auto skills = client->ListSkills(req.ctx, projectID);
    if (!skills)
      return failure("Failed to list skills: ", skills.error());
    return evidenceAnswer(req, client.get(), "quorvel_skills_list", indentedJSON(*skills),
                          projectID, "");
  };
}

// Unlike the skills list, this goes through orgHandler, and the call it hands over ignores the
// arguments, so no project or namespace reaches ListWorkflows.
mcp::ToolHandler makeWorkflowsListHandler(sharedClient client) {
  return orgHandler(std::move(client), "quorvel_workflows_list", "", "Failed to list workflows: ",
                    [](const base::Context& ctx, quorvel::Client& c, const Args&) {
                      return c.ListWorkflows(ctx);
                    });
}

// Checks run in order: input, then skill_id or trigger (either one suffices), then the project and
// namespace scope. Each failure returns an error result before the client is called; input "x"
// with neither id nor trigger yields "one of skill_id or trigger is required".
mcp::ToolHandler makeSkillExecuteHandler(sharedClient client) {
  return [client = std::move(client)](const mcp::ToolRequest& req) {
    constexpr std::string_view tool = "quorvel_skill_execute";
    const Args& args = getArgs(req);
    quorvel::SkillExecuteRequest er;
    er.Input = getStringArg(args, "input");
    if (er.Input.empty())
      return mcp::ToolResult::error("input is required");
    er.SkillID = getStringArg(args, "skill_id");
    er.Trigger = getStringArg(args, "trigger");
    if (er.SkillID.empty() && er.Trigger.empty())
      return mcp::ToolResult::error("one of skill_id or trigger is required");
    auto scope = resolveProjectAndNamespace(args);
    if (!scope)
      return mcp::ToolResult::error(scope.error().message());
    er.ProjectID = scope->projectID;
    er.NamespaceID = scope->namespaceID;
    er.RepositoryUUID = resolveRepositoryUUIDArg(&args);
    // Model, agent type, persona slug and session id come from process-wide session state, not
    // from the request arguments.
    er.Model = currentMCPModel();
    er.Agent = currentMCPAgentTypeForContext(req);
    er.AgentProfileSlug = currentMCPAgentProfileSlug();
    er.SessionID = currentSessionMetricsSnapshot().SessionID;

    auto result = client->ExecuteSkill(req.ctx, er);
    if (!result)
      return failure("Skill execution failed: ", result.error());
    // Metrics are recorded only after a successful execution; a failed call has already returned
    // and leaves the session totals unchanged.
    recordSessionCommandMetrics(&*result);
    return evidenceAnswer(req, client.get(), tool, executionText(tool, er.Input, *result),
                          scope->projectID, scope->namespaceID);
  };
}

mcp::ToolHandler makeExecuteCommandHandler(sharedClient client) {
  return [client = std::move(client)](const mcp::ToolRequest& req) {
    constexpr std::string_view tool = "quorvel_execute_command";
    const Args& args = getArgs(req);
    const std::string input = getStringArg(args, "input");
    if (input.empty())
      return mcp::ToolResult::error("input is required");
    auto scope = resolveProjectAndNamespace(args);
    if (!scope)
      return mcp::ToolResult::error(scope.error().message());
    quorvel::CommandExecuteOptions opts;
    opts.RepositoryUUID = resolveRepositoryUUIDArg(&args);
    // organization_id is trimmed, so a value of only spaces is sent as empty.
    opts.OrganizationID = base::trimSpace(getStringArg(args, "organization_id"));
    opts.Agent = currentMCPAgentTypeForContext(req);
    opts.AgentProfileSlug = currentMCPAgentProfileSlug();
    opts.SessionID = currentSessionMetricsSnapshot().SessionID;

    if (isMetricsCommandInput(input)) {
      // Answered here from the session's totals; a failed read falls back to the local ones.
      auto service = client->GetEfficiencyMetrics(req.ctx, scope->projectID, scope->namespaceID,
                                                  opts.SessionID);
      std::string report = service ? renderVerifiedMCPSessionMetricsReport(&*service)
                                   : renderMCPSessionMetricsReport();
      // The metrics report skips executionText and recordSessionCommandMetrics, so asking for
      // metrics does not itself count as an executed command.
      return evidenceAnswer(req, client.get(), tool, compactMCPToolOutput(tool, input, report),
                            scope->projectID, scope->namespaceID);
    }

    // The model is set only on this execution path; the metrics branch above returns without it.
    opts.Model = currentMCPModel();
    auto result =
        client->ExecuteCommand(req.ctx, input, scope->projectID, scope->namespaceID, opts);
    if (!result)
      return failure("Command execution failed: ", result.error());
    recordSessionCommandMetrics(&*result);
    return evidenceAnswer(req, client.get(), tool, executionText(tool, input, *result),
                          scope->projectID, scope->namespaceID);
  };
}

} // namespace mcpserver
