/*
 * Builds the tool catalogue the server advertises and registers a handler for each entry. Every
 * tool is one toolDef row in definitions(): its name, description, parameters, a factory for its
 * handler, an answer budget and an optional install-listing line. toolCatalogue turns the rows
 * into mcp::Tool records with JSON input schemas. registerTools pairs catalogue entries with
 * handlers by index and wraps each handler in a deadline, passing its error texts through
 * cutQuotedArguments. toolOutputBudget and mcpInstallToolLines read the same rows, by name and by
 * install rank.
 */
#include "mcpserver/tools.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/context.h"
#include "base/gojson.h"
#include "base/text.h"
#include "mcpserver/handlers.h"
#include "mcpserver/session_metrics.h"

namespace mcpserver {

using nlohmann::ordered_json;

namespace {

// The argument shapes paramSchema can emit: Files is an array of file objects, and each of the
// others is a single JSON type.
enum class kind { String, Number, Boolean, Files, Object };

// One advertised argument of a tool. Its name becomes a key under the schema's properties.
struct param {
  const char* name;
  kind type;
  const char* description;
  // Set only through req, so a plain brace initialiser leaves an argument optional.
  bool required = false;
};

using handlerMaker = mcp::ToolHandler (*)(sharedClient);

// Byte budgets of the answers: small for status-like tools, larger for lists and graphs.
constexpr int64_t kSmallBudget = 8192;
constexpr int64_t kListBudget = 10240;
constexpr int64_t kGraphBudget = 12288;

// A line of the tool list that `mcp install` prints (rank 0: not listed).
struct installLine {
  // Rows are listed in ascending rank. std::sort is not stable, so rows with equal ranks have no
  // fixed order.
  int rank = 0;
  // Read only when rank is positive, so unlisted rows leave it null.
  const char* summary = nullptr;
};

// Everything about one tool: adding a tool is adding a row.
struct toolDef {
  // Both the advertised name and the key that findTool looks up.
  const char* name;
  const char* description;
  std::vector<param> params;
  // Called once per tool at registration, with the shared client.
  handlerMaker make;
  // The value toolOutputBudget returns for this tool's name.
  int64_t budget;
  installLine install = {};
};

// Parameter descriptions shared by several tools.
constexpr const char* kProjectUUID = "Project UUID (auto-loaded from workspace scope when omitted)";
constexpr const char* kNamespaceUUID =
    "Namespace UUID within project (auto-loaded from workspace scope when omitted)";
constexpr const char* kChangesLimit = "Maximum number of changes to return (default: 20)";

// Takes the param by value and returns it marked required, so rows can wrap a brace initialiser
// inline.
param req(param p) {
  p.required = true;
  return p;
}

// project_uuid and namespace_uuid, declared first by every tool that works on one namespace.
std::vector<param> scoped(std::vector<param> rest) {
  // Example: scoped({{"limit", ...}}) gives project_uuid, namespace_uuid and limit in that order.
  // inputSchema sorts the property keys, so the order shows only in the param vector.
  std::vector<param> out = {{"project_uuid", kind::String, kProjectUUID},
                            {"namespace_uuid", kind::String, kNamespaceUUID}};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The catalogue, in the order tools/list shows it.
const std::vector<toolDef>& definitions() {
  // Built once on first use and never modified, which keeps the pointers held by findTool's map
  // and the indexes used by registerTools valid.
  static const std::vector<toolDef> defs = {
      {"quorvel_sync",
       "Sync files to Quorvel knowledge base. Use this after making changes to ensure the "
       "knowledge base is updated.",
       scoped({req({"files", kind::Files,
                    "Array of files to sync. Provide source_path with content, or source_path "
                    "alone to load from the namespace. Optional source_line_start/source_line_end "
                    "are accepted but the whole file is uploaded."})}),
       makeSyncHandler,
       kDefaultBudget,
       {2, "Sync files or snippets to knowledge base"}},
      {"quorvel_write_back",
       "Write back durable knowledge using the best mode for the payload. Use sync for small file "
       "changes and memory_write for conclusions or diagnostics; line ranges are accepted but the "
       "whole file is uploaded.",
       scoped({
           {"mode", kind::String, "Write-back mode: auto (default), sync, or memory"},
           {"files", kind::Files,
            "Files to sync. Provide source_path with content, or source_path alone to load from "
            "the namespace. Optional source_line_start/source_line_end are accepted but the whole "
            "file is uploaded."},
           {"type", kind::String,
            "Memory type when writing a conclusion: decision, bug, todo, refactor, explanation, "
            "pattern"},
           {"title", kind::String, "Memory title when writing a conclusion"},
           {"content", kind::String, "Memory content when writing a conclusion"},
           {"source_path", kind::String, "Optional source file path for memory writes"},
           {"context", kind::Object,
            "Optional structured metadata for memory writes. Quorvel MCP augments this with "
            "tickets, domain, files_touched, and symbols when detectable."},
       }),
       makeWriteBackHandler,
       kDefaultBudget,
       {3, "Auto-route sync vs memory write-back"}},
      {"quorvel_status",
       "Check Quorvel knowledge base indexing status. Use this to verify if the project is "
       "properly indexed.",
       scoped({}),
       makeStatusHandler,
       kSmallBudget,
       {4, "Check indexing status"}},
      {"quorvel_usage",
       "Check organization-wide SCU usage and limits.",
       {},
       makeUsageHandler,
       kSmallBudget},
      {"quorvel_rules",
       "Get organization and namespace rules. Use this to understand coding conventions and "
       "guidelines for the project.",
       scoped({
           {"repository_uuid", kind::String,
            "Optional repository UUID to include repository-level rules in effective resolution"},
           {"type", kind::String,
            "Type of rules: 'organization' or 'namespace' (default: namespace)"},
       }),
       makeRulesHandler,
       kSmallBudget,
       {5, "Get namespace rules"}},
      {"quorvel_session_bootstrap_status",
       "Get the MCP session bootstrap status, including resolved scopes, watcher startup, persona "
       "details, and available commands.",
       {},
       makeSessionBootstrapStatusHandler,
       kDefaultBudget},
      {"quorvel_persona",
       "List available personas or set the active persona for the current session. Use this to "
       "switch roles dynamically.",
       {{"slug", kind::String,
         "Optional. The slug of the persona to set as active. If omitted, lists available "
         "personas."}},
       makePersonaHandler,
       kDefaultBudget},
      {"quorvel_get_persona",
       "Get the active agent persona instructions and available skill catalog. Use this if you "
       "need to refresh your behavior guidelines or discover organization tools.",
       {},
       makeGetPersonaHandler,
       kDefaultBudget},
      {"quorvel_watch_start",
       "Start watching the project directory for file changes. Changes are automatically synced "
       "to Quorvel knowledge base. Call this once when starting a session.",
       scoped({{"root_dir", kind::String,
                "Root directory to watch (default: current working directory)"}}),
       makeWatchStartHandler,
       kDefaultBudget,
       {6, "Start local file watching"}},
      {"quorvel_watch_stop",
       "Stop watching the project directory for file changes. Call this when ending a session.",
       {},
       makeWatchStopHandler,
       kDefaultBudget,
       {7, "Stop local file watching"}},
      {"quorvel_memory_write",
       "Save engineering decisions, discoveries, bugs, or explanations to persistent memory. Use "
       "this to store important insights that should survive across sessions.",
       scoped({
           req({"type", kind::String,
                "Type of memory: decision, bug, todo, refactor, explanation, pattern"}),
           req({"title", kind::String, "Short title for this memory"}),
           req({"content", kind::String, "Full content/details of the memory"}),
           {"source_path", kind::String, "Optional source file path this relates to"},
           {"context", kind::Object,
            "Optional structured metadata. Quorvel MCP augments this with tickets, domain, "
            "files_touched, and symbols when detectable."},
       }),
       makeMemoryWriteHandler,
       kDefaultBudget,
       {8, "Store memories/decisions"}},
      {"quorvel_memory_list",
       "List memories stored for this project. Use this to recall past decisions, bugs found, or "
       "other engineering knowledge.",
       scoped({
           {"type", kind::String,
            "Filter by type: decision, bug, todo, refactor, explanation, pattern"},
           {"limit", kind::Number, "Maximum number of memories to return (default: 20)"},
       }),
       makeMemoryListHandler,
       kListBudget,
       {9, "List stored memories"}},
      {"quorvel_memory_search",
       "Search memories by content. Use this to find relevant decisions or knowledge from past "
       "sessions.",
       scoped({
           req({"query", kind::String, "Search query"}),
           {"limit", kind::Number, "Maximum number of results (default: 10)"},
       }),
       makeMemorySearchHandler,
       kListBudget,
       {10, "Search memories"}},
      {"quorvel_context",
       "Get structured context for a task or question. Returns relevant files, modules, "
       "endpoints, and memories. Use this before starting work on a task to understand the "
       "relevant context.",
       {
           {"project_uuid", kind::String, kProjectUUID},
           {"namespace", kind::String,
            "Optional namespace UUID within project. If omitted, searches across all project "
            "namespaces."},
           req({"query", kind::String, "The task or question to get context for"}),
           {"task", kind::String, "Optional task description (e.g., 'implement OAuth login')"},
           {"top_k", kind::Number,
            "Maximum number of results per category (default: 5, capped at 8 for compact MCP "
            "payloads)"},
           {"target_language", kind::String,
            "Optional target programming language for code results, for example go, "
            "typescript, python, java."},
           {"sync_relevant", kind::Boolean,
            "Persist relevant context memories during retrieval. Defaults to false to keep "
            "exploratory MCP calls compact."},
       },
       makeContextHandler,
       kSmallBudget,
       {1, "Get structured context for tasks/questions"}},
      {"quorvel_graph",
       "Get the knowledge graph for a project. Returns functions, calls, interfaces, types, and "
       "their relationships. Use to understand code structure and dependencies.",
       scoped({}), makeGraphHandler, kGraphBudget},
      {"quorvel_callers",
       "Find all functions that call a specific function. Use to understand impact of changes or "
       "find usage patterns.",
       scoped({req({"function", kind::String, "Function name to find callers for"})}),
       makeCallersHandler, kDefaultBudget},
      {"quorvel_callees",
       "Find all functions called by a specific function. Use to understand what a function "
       "depends on.",
       scoped({req({"function", kind::String, "Function name to find callees for"})}),
       makeCalleesHandler, kDefaultBudget},
      {"quorvel_impact",
       "Analyze the impact of changes to a file or function. Returns direct and indirect callers, "
       "affected endpoints, and risk assessment.",
       scoped({
           req({"file_path", kind::String, "File path to analyze"}),
           {"function_name", kind::String, "Optional function name within the file"},
       }),
       makeImpactHandler, kDefaultBudget},
      {"quorvel_changes",
       "Get recent changes to a project. Shows what files, functions, interfaces, and types have "
       "changed.",
       scoped({{"limit", kind::Number, kChangesLimit}}), makeChangesHandler, kListBudget},
      {"quorvel_changes_file", "Get change history for a specific file.",
       scoped({
           req({"file", kind::String, "File path to get history for"}),
           {"limit", kind::Number, kChangesLimit},
       }),
       makeChangesFileHandler, kListBudget},
      {"quorvel_changes_summary",
       "Get a summary of recent changes and risk assessment. Use to understand project "
       "evolution.",
       scoped({{"since", kind::String, "ISO timestamp for changes since (default: 7 days ago)"}}),
       makeChangesSummaryHandler, kListBudget},
      {"quorvel_org_summary",
       "Get organization-wide summary across all projects. Shows total projects, functions, "
       "cross-repo dependencies.",
       {},
       makeOrgSummaryHandler,
       kDefaultBudget},
      {"quorvel_org_graph",
       "Get the complete knowledge graph for the organization, aggregating all projects.",
       {},
       makeOrgGraphHandler,
       kGraphBudget},
      {"quorvel_org_endpoints",
       "Get all API endpoints across all projects in the organization.",
       {},
       makeOrgEndpointsHandler,
       kDefaultBudget},
      {"quorvel_org_dependencies",
       "Get cross-repo dependencies. Shows which functions from one project are called by "
       "another.",
       {},
       makeOrgDependenciesHandler,
       kDefaultBudget},
      {"quorvel_org_search",
       "Search for functions across all projects in the organization.",
       {
           req({"query", kind::String, "Function name or pattern to search"}),
           {"limit", kind::Number, "Maximum results (default: 20)"},
       },
       makeOrgSearchHandler,
       kDefaultBudget},
      {"quorvel_org_impact",
       "Analyze cross-repo impact of changing a function. Shows all affected projects.",
       {req({"function_name", kind::String, "Function name to analyze"})},
       makeOrgImpactHandler,
       kDefaultBudget},
      {"quorvel_skills_list",
       "List available Quorvel skills for the current organization and project.",
       {{"project_uuid", kind::String, "Optional Project UUID to list project-specific skills"}},
       makeSkillsListHandler,
       kDefaultBudget},
      {"quorvel_workflows_list",
       "List available Quorvel workflows for the current organization.",
       {},
       makeWorkflowsListHandler,
       kDefaultBudget},
      {"quorvel_skill_execute",
       "Execute a Quorvel skill or command. Skills are reusable AI workflows with a prompt "
       "template. Use this to run /implement, /explain, or any custom skill defined for your "
       "organization.",
       [] {
         // Assembled in an immediately invoked lambda rather than through scoped, which would put
         // project_uuid and namespace_uuid first; here they follow input.
         std::vector<param> p = {
             {"skill_id", kind::String, "Skill UUID to execute directly (use this or trigger)"},
             {"trigger", kind::String,
              "Command trigger such as '/implement' or '/explain' (use this or skill_id)"},
             req({"input", kind::String,
                  "The input text for the skill (e.g. the task description or question)"}),
             {"project_uuid", kind::String, kProjectUUID},
             {"namespace_uuid", kind::String, kNamespaceUUID},
             {"repository_uuid", kind::String,
              "Optional repository UUID to resolve repository-scoped skills/workflows with "
              "highest precedence after user scope"},
         };
         return p;
       }(),
       makeSkillExecuteHandler, kDefaultBudget},
      {"quorvel_execute_command",
       "Execute Quorvel commands using natural language or explicit slash commands. Prefer this "
       "tool when user intent maps to implement/explain/fix/analyze/context.",
       {
           req({"input", kind::String, "Command input, e.g. 'implement login' or '/fix auth bug'"}),
           {"project_id", kind::String, kProjectUUID},
           {"namespace_uuid", kind::String, kNamespaceUUID},
           {"repository_uuid", kind::String,
            "Optional repository UUID to resolve repository-scoped skills/workflows"},
           {"organization_id", kind::String,
            "Optional organization id for compatibility; authenticated API key remains "
            "authoritative"},
       },
       makeExecuteCommandHandler,
       kDefaultBudget},
  };
  return defs;
}

// Maps one param to its JSON Schema fragment.
ordered_json paramSchema(const param& p) {
  ordered_json s = ordered_json::object();
  switch (p.type) {
  case kind::String:
    s["type"] = "string";
    break;
  case kind::Number:
    s["type"] = "number";
    break;
  case kind::Boolean:
    s["type"] = "boolean";
    break;
  case kind::Object:
    s["type"] = "object";
    break;
  // The file items describe source_path, content and a line range, and none of these is marked
  // required.
  case kind::Files:
    s["type"] = "array";
    s["items"] = {{"type", "object"},
                  {"properties",
                   {{"source_path", {{"type", "string"}}},
                    {"content", {{"type", "string"}}},
                    {"source_line_start", {{"type", "number"}}},
                    {"source_line_end", {{"type", "number"}}}}}};
    break;
  }
  // Written after the type (and items), and ordered_json keeps insertion order, so description
  // comes last in each fragment.
  s["description"] = p.description;
  return s;
}

// The required list keeps the params' declared order while properties are sorted. A tool without
// params gets an empty properties object and an empty required array.
ordered_json inputSchema(const toolDef& t) {
  ordered_json props = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (const auto& p : t.params) {
    props[p.name] = paramSchema(p);
    if (p.required)
      required.push_back(p.name);
  }
  // Schema members are written as a map would be: keys in byte order.
  base::gojson::sortKeys(props);
  // The three top-level members keep this order, since ordered_json preserves insertion order;
  // only properties is sorted.
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

// No tool sets hints of its own, so each lists the library defaults.
const ordered_json& defaultAnnotations() {
  // Built once and given to every catalogue entry: not read-only, possibly destructive, not
  // idempotent, open world.
  static const ordered_json a = {{"readOnlyHint", false},
                                 {"destructiveHint", true},
                                 {"idempotentHint", false},
                                 {"openWorldHint", true}};
  return a;
}

const toolDef* findTool(std::string_view name) {
  // Indexed on the first lookup. The keys view the static name literals, which last for the whole
  // program. If two rows shared a name, emplace would keep the first.
  static const auto byName = [] {
    std::unordered_map<std::string_view, const toolDef*> m;
    for (const auto& t : definitions())
      m.emplace(t.name, &t);
    return m;
  }();
  auto it = byName.find(name);
  // An unknown name gives nullptr, which toolOutputBudget turns into kDefaultBudget.
  return it == byName.end() ? nullptr : it->second;
}

} // namespace

std::vector<mcp::Tool> toolCatalogue() {
  std::vector<mcp::Tool> out;
  // One entry per row in definitions() order; registerTools relies on this order to pair entries
  // with handlers by index.
  out.reserve(definitions().size());
  for (const auto& t : definitions()) {
    out.push_back({t.name, t.description, inputSchema(t), defaultAnnotations()});
  }
  return out;
}

int64_t toolOutputBudget(std::string_view name) {
  const toolDef* t = findTool(name);
  return t != nullptr ? t->budget : kDefaultBudget;
}

std::string mcpInstallToolLines() {
  std::vector<const toolDef*> listed;
  for (const auto& t : definitions()) {
    // Rows of rank 0, such as quorvel_usage and quorvel_graph, are left out.
    if (t.install.rank > 0)
      listed.push_back(&t);
  }
  std::sort(listed.begin(), listed.end(),
            [](const toolDef* a, const toolDef* b) { return a->install.rank < b->install.rank; });
  std::string out;
  // Example line: "  - quorvel_context: Get structured context for tasks/questions", which comes
  // first because its rank is 1.
  for (const toolDef* t : listed)
    out += std::string("  - ") + t->name + ": " + t->install.summary + "\n";
  // Every line ends in a newline; the result is an empty string when no row has a positive rank.
  return out;
}

mcp::ToolHandler withToolDeadline(mcp::ToolHandler handler, std::chrono::milliseconds deadline) {
  // The request is copied, so only the copy gets the deadline and the caller's context stays
  // unbounded.
  return [handler = std::move(handler), deadline](const mcp::ToolRequest& req) {
    mcp::ToolRequest bounded = req;
    // From the call's arrival: a call that waited for a worker has had part of its time.
    bounded.ctx = req.arrived ? base::withDeadline(req.ctx, *req.arrived + deadline)
                              : base::withTimeout(req.ctx, deadline);
    mcp::ToolResult r = handler(bounded);
    // Only the deadline's own end is told as such: a call the client cancelled keeps its text.
    if (r.isError && !req.ctx.done() && bounded.ctx.done()) {
      // Replaces the handler's text completely; the deadline is converted to nanoseconds for
      // formatDuration.
      r.text =
          "No answer from the service within " +
          base::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline)) +
          "; the tool call was given up";
    }
    return r;
  };
}

void registerTools(mcp::Server& server, const std::shared_ptr<quorvel::Client>& client,
                   toolRegistrationMode /*mode*/) {
  // The session's identifier is the time the server starts.
  (void)sessionMetrics();
  // Built from the same definitions vector, so catalogue[i] and definitions()[i] always describe
  // the same tool.
  auto catalogue = toolCatalogue();
  for (size_t i = 0; i < catalogue.size(); ++i) {
    // An error quotes what it was given, which may be anything an agent sent.
    server.addTool(
        std::move(catalogue[i]),
        [handler = withToolDeadline(definitions()[i].make(client))](const mcp::ToolRequest& req) {
          // The deadline wrapper runs inside this one, so its timeout text also passes through
          // cutQuotedArguments.
          mcp::ToolResult r = handler(req);
          if (r.isError)
            r.text = cutQuotedArguments(std::move(r.text), getArgs(req));
          return r;
        });
  }
}

} // namespace mcpserver
