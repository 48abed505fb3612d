// quorvel_rules: the organization's rules or the effective rules of a namespace.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "mcpserver/handlers.h"
#include "mcpserver/namespace_scope.h"
#include "mcpserver/output_budget.h"
#include "mcpserver/tool_args.h"
#include "quorvel/client.h"

namespace mcpserver {

// The returned lambda holds its own copy of the shared client pointer, so the client stays alive
// for as long as the handler does.
mcp::ToolHandler makeRulesHandler(sharedClient client) {
  return [client](const mcp::ToolRequest& request) {
    const Args& args = getArgs(request);
    // Only a text counts; the empty text means the namespace. No trimming, no case folding.
    std::string type = "namespace";
    // Only a nonempty string replaces the default, so {"type": 3} or {"type": ""} is treated as
    // "namespace" rather than refused; an unknown string such as "org" reaches the check below and
    // is refused.
    if (auto it = args.find("type");
        it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      type = it->get<std::string>();
    if (type != "organization" && type != "namespace")
      return mcp::ToolResult::error("type must be 'organization' or 'namespace'");

    // On the organization branch projectID and namespaceID stay empty, so that answer is finalized
    // with no scope.
    std::string text, projectID, namespaceID;
    if (type == "organization") {
      auto rules = client->GetOrganizationRules(request.ctx);
      if (!rules)
        return mcp::ToolResult::error("Failed to get organization rules: " +
                                      rules.error().message());
      text = base::trimSpace(rules->RulesMarkdown);
      if (text.empty())
        text = "No organization rules found.";
    } else {
      auto scope = resolveProjectAndNamespace(args);
      if (!scope)
        return mcp::ToolResult::error(scope.error().message());
      projectID = scope->projectID;
      namespaceID = scope->namespaceID;
      std::string repo = scope->repositoryID;
      // A repository that comes with the resolved scope wins; the separate repository argument is
      // consulted only when the scope has none.
      if (repo.empty())
        repo = resolveRepositoryUUIDArg(&args);
      auto rules = client->GetEffectiveRules(request.ctx, projectID, namespaceID, repo);
      if (!rules)
        return mcp::ToolResult::error("Failed to get namespace rules: " + rules.error().message());
      // A failed request returns an error result; only a successful answer whose merged text is
      // blank after trimming gets the placeholder.
      text = base::trimSpace(rules->MergedMarkdown);
      if (text.empty())
        text = "No namespace rules found.";
    }
    // The size passed is the byte length of the final text, so a placeholder answer is sized like
    // any other.
    return mcp::ToolResult::ok(finalizeAndPersistMCPToolOutput(
        request.ctx, client.get(), "quorvel_rules", "structural", text,
        static_cast<int64_t>(text.size()), 0, projectID, namespaceID));
  };
}

} // namespace mcpserver
