// The tools that put knowledge into the service and check its state: sync, write-back,
// memories, indexing status and usage.
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/gojson.h"
#include "base/text.h"
#include "mcpserver/bootstrap.h"
#include "mcpserver/context_quality.h"
#include "mcpserver/handlers.h"
#include "mcpserver/memory_context.h"
#include "mcpserver/namespace_scope.h"
#include "mcpserver/sync_files.h"
#include "mcpserver/tool_args.h"
#include "quorvel/client.h"
#include "watcher/watcher.h"

namespace mcpserver {

using nlohmann::ordered_json;

namespace {

// Defaults used when a call gives no "limit": the list asks for up to 20 memories, the search for
// up to 10.
constexpr int64_t kMemoryListLimit = 20;
constexpr int64_t kMemorySearchLimit = 10;

// The answer with, when an item's line range was widened to its whole file, a top-level
// "notes" member saying so.
std::string withNotes(ordered_json answer, const std::vector<std::string>& notes) {
  // An ordered_json keeps insertion order, so "notes" comes after every member the answer already
  // has; with no notes the answer is marshalled unchanged.
  if (!notes.empty())
    answer["notes"] = notes;
  return base::gojson::marshalIndent(answer);
}

// The write-back answer: {"mode": ..., "result": ...}.
std::string modeResult(std::string_view mode, ordered_json result,
                       const std::vector<std::string>& notes = {}) {
  // The members come out in the order "mode", "result", then "notes" when there are any.
  return withNotes({{"mode", std::string(mode)}, {"result", std::move(result)}}, notes);
}

// sourcePath stays nullopt when source_path is blank, so a write without one sends no path and
// records no used file.
struct memoryFields {
  std::string type, title, content;
  std::optional<std::string> sourcePath;
};

// A memory is judged as an inline upload is: one whose title, content or context holds a key or
// a credential is refused before anything is sent.
std::optional<std::string> memoryRefusal(const Args& args, const memoryFields& m) {
  // The whole context argument is dumped to one JSON text, so its keys and nested values are
  // checked together; with no context the checked text is empty. A returned message means the
  // write is refused.
  const Args* context = getMapArg(args, "context");
  const std::string contextText = context ? context->dump() : std::string();
  return refusedMemory({{"title", m.title}, {"content", m.content}, {"context", contextText}});
}

base::Result<quorvel::Memory> writeMemory(const mcp::ToolRequest& req, quorvel::Client& client,
                                          const resolvedScope& scope, const Args& args,
                                          const memoryFields& m) {
  // An empty file list is passed, so the structured context draws only on the caller's context,
  // title, content and source path.
  quorvel::JSONObject context = buildStructuredMemoryContext(getMapArg(args, "context"), m.title,
                                                             m.content, m.sourcePath, {});
  return client.MemoryWrite(req.ctx, scope.projectID, scope.namespaceID, m.type, m.title, m.content,
                            m.sourcePath, std::nullopt, std::nullopt, context);
}

// Only a memory that names a source path marks that path as used.
void recordUsedSourcePath(const std::optional<std::string>& sourcePath) {
  if (sourcePath)
    recordContextUsedFiles({*sourcePath});
}

// The used-file records follow a successful upload only.
base::Result<quorvel::SyncResult> uploadFiles(const mcp::ToolRequest& req, quorvel::Client& client,
                                              const resolvedScope& scope,
                                              const quorvel::List<quorvel::File>& files) {
  // The upload targets the scope's project, namespace and repository; a failed upload leaves the
  // used-file records untouched.
  auto result = client.Sync(req.ctx, scope.projectID, scope.namespaceID, scope.repositoryID, files);
  if (result)
    recordContextUsedFiles(fileSourcePaths(files));
  return result;
}

} // namespace

// Steps run in order: scope, file list, upload, answer. Each failure returns at once, so a scope
// error means no files are read and a bad file list means nothing is uploaded.
mcp::ToolHandler makeSyncHandler(sharedClient client) {
  return [client = std::move(client)](const mcp::ToolRequest& req) {
    const Args& args = getArgs(req);
    auto scope = resolveProjectAndNamespace(args);
    if (!scope)
      return mcp::ToolResult::error(scope.error().message());
    std::vector<std::string> notes;
    auto files = buildSyncFiles(args, &notes);
    if (!files)
      return mcp::ToolResult::error(files.error().message());
    auto result = uploadFiles(req, *client, *scope, *files);
    if (!result)
      return failure("Sync failed: ", result.error());
    // The notes from buildSyncFiles end up beside the sync result in the returned JSON.
    return evidenceAnswer(req, client.get(), "quorvel_sync",
                          withNotes(quorvel::toJSON(*result), notes), scope->projectID,
                          scope->namespaceID);
  };
}

mcp::ToolHandler makeWriteBackHandler(sharedClient client) {
  return [client = std::move(client)](const mcp::ToolRequest& req) {
    const Args& args = getArgs(req);
    auto scope = resolveProjectAndNamespace(args);
    if (!scope)
      return mcp::ToolResult::error(scope.error().message());
    // Lowercased and trimmed, so " Sync " becomes "sync"; an absent or blank mode means "auto".
    std::string mode = base::trimSpace(base::toLower(getStringArg(args, "mode", "auto")));
    if (mode.empty())
      mode = "auto";
    if (mode != "auto" && mode != "sync" && mode != "memory")
      return mcp::ToolResult::error("mode must be one of: auto, sync, memory");

    std::string text;
    // The memory branch serves mode=memory (even when files is given) and any mode without a files
    // argument, mode=sync included; only auto or sync with files reaches the upload. That is why a
    // sync call lands here only without files, and its error names files rather than the memory
    // fields.
    if (mode == "memory" || !args.contains("files")) {
      memoryFields m{base::trimSpace(getStringArg(args, "type")),
                     base::trimSpace(getStringArg(args, "title")),
                     base::trimSpace(getStringArg(args, "content")), std::nullopt};
      // Fields are trimmed before the check, so a title of only spaces counts as missing here.
      if (m.type.empty() || m.title.empty() || m.content.empty()) {
        return mcp::ToolResult::error(mode == "sync"
                                          ? "files is required for mode=sync"
                                          : "type, title, and content are required for memory "
                                            "write-back");
      }
      if (std::string path = base::trimSpace(getStringArg(args, "source_path")); !path.empty())
        m.sourcePath = std::move(path);
      // The refusal check runs before the write, so a refused memory never reaches the service.
      if (auto refused = memoryRefusal(args, m))
        return mcp::ToolResult::error(*refused);
      auto memory = writeMemory(req, *client, *scope, args, m);
      if (!memory)
        return failure("Memory write failed: ", memory.error());
      // The source path is recorded only after the write succeeds.
      recordUsedSourcePath(m.sourcePath);
      text = modeResult("memory", quorvel::toJSON(*memory));
    } else {
      std::vector<std::string> notes;
      auto files = buildSyncFiles(args, &notes);
      if (!files)
        return mcp::ToolResult::error(files.error().message());
      auto result = uploadFiles(req, *client, *scope, *files);
      if (!result)
        return failure("Sync failed: ", result.error());
      // Notes about widened line ranges sit beside "mode" and "result".
      text = modeResult("sync", quorvel::toJSON(*result), notes);
    }
    return evidenceAnswer(req, client.get(), "quorvel_write_back", text, scope->projectID,
                          scope->namespaceID);
  };
}

// Unlike write-back, the values are not trimmed before the checks, so a title of only spaces is
// not empty here.
mcp::ToolHandler makeMemoryWriteHandler(sharedClient client) {
  return [client = std::move(client)](const mcp::ToolRequest& req) {
    const Args& args = getArgs(req);
    auto scope = resolveProjectAndNamespace(args);
    if (!scope)
      return mcp::ToolResult::error(scope.error().message());
    memoryFields m{getStringArg(args, "type"), getStringArg(args, "title"),
                   getStringArg(args, "content"), std::nullopt};
    // Checked in the order type, title, content; only the first missing field is reported.
    if (m.type.empty())
      return mcp::ToolResult::error(
          "type is required (decision, bug, todo, refactor, explanation, pattern)");
    if (m.title.empty())
      return mcp::ToolResult::error("title is required");
    if (m.content.empty())
      return mcp::ToolResult::error("content is required");
    if (std::string path = getStringArg(args, "source_path"); !path.empty())
      m.sourcePath = std::move(path);
    if (auto refused = memoryRefusal(args, m))
      return mcp::ToolResult::error(*refused);
    auto memory = writeMemory(req, *client, *scope, args, m);
    if (!memory)
      return failure("Failed to write memory: ", memory.error());
    recordUsedSourcePath(m.sourcePath);
    // The memory is returned as indented JSON without the mode wrapper that write-back adds.
    return evidenceAnswer(req, client.get(), "quorvel_memory_write", indentedJSON(*memory),
                          scope->projectID, scope->namespaceID);
  };
}

mcp::ToolHandler makeMemoryListHandler(sharedClient client) {
  return scopedHandler(
      std::move(client), "quorvel_memory_list", "", "Failed to list memories: ",
      [](const base::Context& ctx, quorvel::Client& c, const resolvedScope& s, const Args& args) {
        // The limit is read as a number defaulting to 20 and passed through wholeNumber; an empty
        // type means no type filter is sent.
        const int64_t limit =
            wholeNumber(getFloatArg(args, "limit", static_cast<double>(kMemoryListLimit)));
        std::optional<std::string> type;
        if (std::string t = getStringArg(args, "type"); !t.empty())
          type = std::move(t);
        return c.MemoryList(ctx, s.projectID, s.namespaceID, type, limit);
      });
}

mcp::ToolHandler makeMemorySearchHandler(sharedClient client) {
  return scopedHandler(
      std::move(client), "quorvel_memory_search", "query", "Failed to search memories: ",
      [](const base::Context& ctx, quorvel::Client& c, const resolvedScope& s, const Args& args) {
        const int64_t limit =
            wholeNumber(getFloatArg(args, "limit", static_cast<double>(kMemorySearchLimit)));
        // The query is passed as given, without trimming.
        return c.MemorySearch(ctx, s.projectID, s.namespaceID, getStringArg(args, "query"), limit);
      });
}

mcp::ToolHandler makeStatusHandler(sharedClient client) {
  return [client = std::move(client)](const mcp::ToolRequest& req) {
    auto scope = resolveProjectAndNamespace(getArgs(req));
    if (!scope)
      return mcp::ToolResult::error(scope.error().message());
    // Status is asked for the scope's project, namespace and repository.
    auto answer =
        client->Status(req.ctx, scope->projectID, scope->namespaceID, scope->repositoryID);
    if (!answer)
      return failure("Status check failed: ", answer.error());
    std::string text = indentedJSON(*answer);
    // What the session's watcher cannot upload, because git could not tell what it ignores.
    if (auto w = processWatcher(); w && w->Running()) {
      // Each git problem adds its own paragraph, so two problems give two "Watcher:" blocks after
      // the status JSON, separated by blank lines; a stopped watcher adds nothing.
      for (const std::string& problem : w->GitProblems())
        text += "\n\nWatcher: " + problem;
    }
    return evidenceAnswer(req, client.get(), "quorvel_status", std::move(text), scope->projectID,
                          scope->namespaceID);
  };
}

mcp::ToolHandler makeUsageHandler(sharedClient client) {
  // Usage is asked for with the request context alone; the lambda reads no arguments and no
  // project or namespace.
  return orgHandler(
      std::move(client), "quorvel_usage", "", "Usage check failed: ",
      [](const base::Context& ctx, quorvel::Client& c, const Args&) { return c.Usage(ctx); });
}

} // namespace mcpserver
