// The read-only tools: code graph, changes, context and the organization-wide answers.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"
#include "mcpserver/context_quality.h"
#include "mcpserver/context_render.h"
#include "mcpserver/handlers.h"
#include "mcpserver/namespace_scope.h"
#include "mcpserver/output_budget.h"
#include "mcpserver/status.h"
#include "mcpserver/tool_args.h"
#include "quorvel/client.h"

namespace mcpserver {

namespace {

// Default limit for the change and function-search tools when the limit argument is absent.
constexpr int64_t kDefaultLimit = 20;
// The context tool sends 5 to the service when top_k is absent, zero or negative.
constexpr int64_t kDefaultTopK = 5;
// Cap on the TopK sent to the service. It applies after a non-positive value has been replaced by
// the default, so top_k 20 is sent as 8.
constexpr int64_t kMaxTopK = 8;

// Reads the optional limit argument as a number, falls back to def when it is absent, and converts
// it with wholeNumber. No range is enforced here, so the resulting whole number goes to the
// service as is.
int64_t limitArg(const Args& args, int64_t def) {
  return wholeNumber(getFloatArg(args, "limit", static_cast<double>(def)));
}

} // namespace

// Builds the message by plain concatenation, so each prefix carries its own trailing colon and
// space, e.g. "Failed to get graph: " followed by the error's message.
mcp::ToolResult failure(std::string_view prefix, const base::Error& err) {
  return mcp::ToolResult::error(std::string(prefix) + err.message());
}

// All of the text counts as evidence and the structural byte count is 0, so a JSON answer of "
// {}\n" counts as 2 evidence bytes. The organization-wide tools pass empty project and namespace
// IDs.
mcp::ToolResult evidenceAnswer(const mcp::ToolRequest& request, quorvel::Client* client,
                               std::string_view toolName, std::string_view text,
                               std::string_view projectID, std::string_view namespaceID) {
  const auto evidence = static_cast<int64_t>(base::trimSpace(text).size());
  return mcp::ToolResult::ok(finalizeAndPersistMCPToolOutput(
      request.ctx, client, toolName, "evidence", text, 0, evidence, projectID, namespaceID));
}

// The whole code graph of the resolved scope, with no required argument.
mcp::ToolHandler makeGraphHandler(sharedClient client) {
  return scopedHandler(std::move(client), "quorvel_graph", "", "Failed to get graph: ",
                       [](const base::Context& ctx, quorvel::Client& c, const resolvedScope& s,
                          const Args&) { return c.GetGraph(ctx, s.projectID, s.namespaceID); });
}

// Callers and callees both require the function argument. scopedHandler answers "function is
// required" for an empty one before any service call.
mcp::ToolHandler makeCallersHandler(sharedClient client) {
  return scopedHandler(
      std::move(client), "quorvel_callers", "function", "Failed to get callers: ",
      [](const base::Context& ctx, quorvel::Client& c, const resolvedScope& s, const Args& args) {
        return c.GetCallers(ctx, s.projectID, s.namespaceID, getStringArg(args, "function"));
      });
}

mcp::ToolHandler makeCalleesHandler(sharedClient client) {
  return scopedHandler(
      std::move(client), "quorvel_callees", "function", "Failed to get callees: ",
      [](const base::Context& ctx, quorvel::Client& c, const resolvedScope& s, const Args& args) {
        return c.GetCallees(ctx, s.projectID, s.namespaceID, getStringArg(args, "function"));
      });
}

// Only file_path is required. function_name is passed as read and may be empty.
mcp::ToolHandler makeImpactHandler(sharedClient client) {
  return scopedHandler(
      std::move(client), "quorvel_impact", "file_path", "Failed to analyze impact: ",
      [](const base::Context& ctx, quorvel::Client& c, const resolvedScope& s, const Args& args) {
        return c.ImpactAnalysis(ctx, s.projectID, s.namespaceID, getStringArg(args, "file_path"),
                                getStringArg(args, "function_name"));
      });
}

// Recent changes of the scope, with limit (20 by default) passed on to the service.
mcp::ToolHandler makeChangesHandler(sharedClient client) {
  return scopedHandler(
      std::move(client), "quorvel_changes", "", "Failed to get changes: ",
      [](const base::Context& ctx, quorvel::Client& c, const resolvedScope& s, const Args& args) {
        return c.GetRecentChanges(ctx, s.projectID, s.namespaceID, limitArg(args, kDefaultLimit));
      });
}

// Changes of one file. The file argument is required, and limit defaults as for the recent
// changes.
mcp::ToolHandler makeChangesFileHandler(sharedClient client) {
  return scopedHandler(
      std::move(client), "quorvel_changes_file", "file", "Failed to get changes: ",
      [](const base::Context& ctx, quorvel::Client& c, const resolvedScope& s, const Args& args) {
        return c.GetChangesByFile(ctx, s.projectID, s.namespaceID, getStringArg(args, "file"),
                                  limitArg(args, kDefaultLimit));
      });
}

// since is not required, so an empty string reaches the service unchanged.
mcp::ToolHandler makeChangesSummaryHandler(sharedClient client) {
  return scopedHandler(
      std::move(client), "quorvel_changes_summary", "", "Failed to get change summary: ",
      [](const base::Context& ctx, quorvel::Client& c, const resolvedScope& s, const Args& args) {
        return c.GetChangeSummary(ctx, s.projectID, s.namespaceID, getStringArg(args, "since"));
      });
}

// The organization-wide tools skip scope resolution, so any project or namespace arguments are
// ignored.
mcp::ToolHandler makeOrgSummaryHandler(sharedClient client) {
  return orgHandler(std::move(client), "quorvel_org_summary", "",
                    "Failed to get organization summary: ",
                    [](const base::Context& ctx, quorvel::Client& c, const Args&) {
                      return c.GetOrganizationSummary(ctx);
                    });
}

mcp::ToolHandler makeOrgGraphHandler(sharedClient client) {
  return orgHandler(std::move(client), "quorvel_org_graph", "",
                    "Failed to get organization graph: ",
                    [](const base::Context& ctx, quorvel::Client& c, const Args&) {
                      return c.GetOrganizationGraph(ctx);
                    });
}

mcp::ToolHandler makeOrgEndpointsHandler(sharedClient client) {
  return orgHandler(std::move(client), "quorvel_org_endpoints", "",
                    "Failed to get organization endpoints: ",
                    [](const base::Context& ctx, quorvel::Client& c, const Args&) {
                      return c.GetOrganizationEndpoints(ctx);
                    });
}

mcp::ToolHandler makeOrgDependenciesHandler(sharedClient client) {
  return orgHandler(std::move(client), "quorvel_org_dependencies", "",
                    "Failed to get organization dependencies: ",
                    [](const base::Context& ctx, quorvel::Client& c, const Args&) {
                      return c.GetOrganizationDependencies(ctx);
                    });
}

// query is required. The search is not scoped to a project, and limit defaults to 20.
mcp::ToolHandler makeOrgSearchHandler(sharedClient client) {
  return orgHandler(
      std::move(client), "quorvel_org_search", "query", "Failed to search functions: ",
      [](const base::Context& ctx, quorvel::Client& c, const Args& args) {
        return c.SearchFunctions(ctx, getStringArg(args, "query"), limitArg(args, kDefaultLimit));
      });
}

mcp::ToolHandler makeOrgImpactHandler(sharedClient client) {
  return orgHandler(std::move(client), "quorvel_org_impact", "function_name",
                    "Failed to analyze cross-repo impact: ",
                    [](const base::Context& ctx, quorvel::Client& c, const Args& args) {
                      return c.AnalyzeOrgImpact(ctx, getStringArg(args, "function_name"));
                    });
}

// Unlike the scoped tools, this one answers with compact rendered text instead of indented JSON,
// and it reports both structural and evidence byte counts.
mcp::ToolHandler makeContextHandler(sharedClient client) {
  return [client = std::move(client)](const mcp::ToolRequest& req) {
    const Args& args = getArgs(req);
    // A scope error is reported before a missing query is checked.
    auto scope = resolveProjectAndNamespace(args);
    if (!scope)
      return mcp::ToolResult::error(scope.error().message());
    quorvel::ContextRequest cr;
    cr.Query = getStringArg(args, "query");
    if (cr.Query.empty())
      return mcp::ToolResult::error("query is required");
    cr.ProjectID = scope->projectID;
    cr.NamespaceID = scope->namespaceID;
    cr.Task = getStringArg(args, "task");
    // Read here but corrected only after the other fields are set: top_k 0 becomes 5 and top_k 12
    // becomes 8.
    int64_t topK = wholeNumber(getFloatArg(args, "top_k", static_cast<double>(kDefaultTopK)));
    cr.TargetLanguage = getStringArg(args, "target_language");
    cr.SyncRelevant = getBoolArg(args, "sync_relevant", false);
    // Tags the request with the agent profile current for this process.
    cr.AgentProfileSlug = currentMCPAgentProfileSlug();
    if (topK <= 0)
      topK = kDefaultTopK;
    cr.TopK = std::min(topK, kMaxTopK);

    auto answer = client->Context(req.ctx, cr);
    if (!answer)
      return failure("Failed to get context: ", answer.error());
    // Runs before the byte estimate and the rendering, which both read this same answer.
    recordContextSuggestions(&*answer);
    // The byte counts come from the service's answer, not from the rendered text. Both go to
    // finalization under the category "mixed".
    auto [structural, evidence] = estimateContextResultBytes(&*answer);
    std::string text = renderContextResultForMCP(&*answer);
    return mcp::ToolResult::ok(finalizeAndPersistMCPToolOutput(
        req.ctx, client.get(), "quorvel_context", "mixed", text, structural, evidence,
        scope->projectID, scope->namespaceID));
  };
}

} // namespace mcpserver
