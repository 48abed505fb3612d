/*
 * Cuts tool answers to their byte budget and accounts for them. truncateTextForMCP keeps a prefix
 * that never splits a UTF-8 character, plus a notice when room allows. finalizeMCPToolOutput
 * applies the tool's budget, then records the session totals, four gauges and a truncation
 * counter, all labelled by tool, category, transport and agent. finalizeAndPersistMCPToolOutput
 * then stores the session metrics. estimateContextResultBytes measures the structural and evidence
 * sizes of a context answer.
 */
#include "mcpserver/output_budget.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/text.h"
#include "mcpserver/session_metrics.h"
#include "mcpserver/status.h"
#include "mcpserver/tools.h"
#include "metrics/registry.h"
#include "quorvel/records.h"

namespace mcpserver {

namespace {

int64_t len(std::string_view s) {
  return static_cast<int64_t>(s.size());
}

// The first characters of `text` whose encoded length stays within `budget`. A byte that is
// not valid UTF-8 is written as U+FFFD and counts as its three bytes.
std::string prefixWithin(std::string_view text, int64_t budget) {
  std::string out;
  // A literal U+FFFD in the text decodes with size 3 and is copied as is; only a single bad byte
  // counts as invalid. With a budget of 4, "a\xffb" keeps "a" (1 byte) and U+FFFD (3 bytes), then
  // stops before "b".
  for (size_t i = 0; i < text.size();) {
    auto [rune, size] = base::decodeRune(text.substr(i));
    const bool invalid = rune == 0xFFFD && size == 1;
    const int64_t width = invalid ? 3 : static_cast<int64_t>(size);
    // The loop stops at the first character that does not fit, so the prefix never exceeds the
    // budget and never splits a character.
    if (len(out) + width > budget)
      break;
    if (invalid)
      base::appendRune(out, rune);
    else
      out.append(text.substr(i, size));
    i += size;
  }
  return out;
}

} // namespace

int64_t mcpOutputBudgetBytes(std::string_view toolName) {
  return toolOutputBudget(base::trimSpace(toolName));
}

truncatedText truncateTextForMCP(std::string_view textArg, int64_t limit, std::string_view label) {
  std::string text = base::trimSpace(textArg);
  // Text that fits, or a limit of 0 or less, comes back trimmed and flagged as not truncated.
  if (limit <= 0 || len(text) <= limit)
    return {std::move(text), false};

  // The notice is 40 bytes plus the label; with the label "quorvel_sync output" it is 59 bytes.
  std::string notice = "\n\n[truncated " + std::string(label) + ": showing first bytes only]";
  int64_t budget = limit - len(notice);
  // When the notice would take more than half the limit, 160 bytes are reserved instead. With a
  // limit of 100 and a 59-byte notice, 41 is under 50, so the budget becomes -60.
  if (budget < limit / 2)
    budget = limit - 160;
  // When no room is left, as in the 100-byte case, the notice is dropped and the whole limit goes
  // to the text.
  if (budget <= 0) {
    budget = limit;
    notice.clear();
  }
  // Trimming after the cut can only shorten the kept part further.
  std::string kept = base::trimSpace(prefixWithin(text, budget));
  std::string out = kept + notice;
  // Fits whenever the first budget held or the notice is at most 160 bytes. Otherwise the
  // recursive call gets a text already within its budget, so it returns the kept part unchanged,
  // while the truncated flag stays true.
  if (len(out) <= limit)
    return {std::move(out), true};
  // Only a notice longer than 160 bytes gets here: the kept part alone has to do.
  return {truncateTextForMCP(kept, budget, label).text, true};
}

std::string finalizeMCPToolOutput(std::string_view toolName, std::string_view category,
                                  std::string_view output, int64_t structuralBytes,
                                  int64_t evidenceBytes) {
  // A blank answer becomes the fixed placeholder, so the text sent is never empty, and the uncut
  // size is measured after this step.
  std::string text = base::trimSpace(output);
  if (text.empty())
    text = kNoOutputReturned;
  const int64_t uncut = len(text);
  auto [sent, truncated] =
      truncateTextForMCP(text, mcpOutputBudgetBytes(toolName), std::string(toolName) + " output");

  // The session totals get both the uncut and the sent size, with the caller's structural and
  // evidence bytes as given.
  recordSessionToolMetrics(toolName, uncut, len(sent), structuralBytes, evidenceBytes);

  const metrics::Labels labels = {{"tool", std::string(toolName)},
                                  {"category", std::string(category)},
                                  {"transport", currentMCPTransport()},
                                  {"agent", currentMCPAgentType()}};
  auto& reg = metrics::DefaultRegistry();
  // Gauges are set rather than added, so each answer replaces the previous value for the same four
  // labels.
  reg.SetGauge("quorvel_mcp_tool_output_bytes",
               "Original bytes emitted by MCP tool responses before output budget enforcement.",
               labels, static_cast<double>(uncut));
  reg.SetGauge("quorvel_mcp_tool_output_rendered_bytes",
               "Rendered bytes emitted by MCP tool responses after output budget enforcement.",
               labels, static_cast<double>(len(sent)));
  reg.SetGauge("quorvel_mcp_tool_output_structural_bytes",
               "Structural bytes emitted by MCP tool responses.", labels,
               static_cast<double>(structuralBytes));
  reg.SetGauge("quorvel_mcp_tool_output_evidence_bytes",
               "Evidence bytes emitted by MCP tool responses.", labels,
               static_cast<double>(evidenceBytes));
  // Only a cut answer increments the counter.
  if (truncated) {
    reg.IncCounter("quorvel_mcp_tool_output_truncated_total",
                   "Total MCP tool responses truncated by output budgets.", labels);
  }
  return sent;
}

std::string finalizeAndPersistMCPToolOutput(const base::Context& ctx, quorvel::Client* client,
                                            std::string_view toolName, std::string_view category,
                                            std::string_view output, int64_t structuralBytes,
                                            int64_t evidenceBytes, std::string_view projectID,
                                            std::string_view namespaceID) {
  std::string text =
      finalizeMCPToolOutput(toolName, category, output, structuralBytes, evidenceBytes);
  // Storing runs after finalize, so the stored totals already include this answer.
  persistDirectMCPToolMetrics(ctx, client, projectID, namespaceID);
  return text;
}

std::pair<int64_t, int64_t> estimateContextResultBytes(const quorvel::ContextResult* r) {
  if (r == nullptr)
    return {0, 0};
  // Structural bytes are the answer's own texts, the memory sync details, the architecture and the
  // memories.
  int64_t structural =
      len(r->Query) + len(r->Task) + len(r->Summary) + len(r->GraphSummary) + len(r->MemorySync);
  const auto& details = r->MemorySyncDetails.json();
  // Details count only when they form a JSON object: each key plus its value's text. Any other
  // shape adds nothing.
  if (details.is_object()) {
    for (auto it = details.begin(); it != details.end(); ++it)
      structural += len(it.key()) + len(base::gojson::valueText(it.value()));
  }
  if (r->Architecture) {
    structural += len(r->Architecture->Architecture) + len(r->Architecture->Language);
    for (const auto& f : r->Architecture->Frameworks)
      structural += len(f);
  }
  for (const auto& m : r->Memories)
    structural += len(m.Type) + len(m.Title) + len(m.Content);

  // Evidence bytes are the files, modules, endpoints, code symbols, calls and implementations; sum
  // adds up the lengths of a list of strings.
  int64_t evidence = 0;
  auto sum = [](const auto& list) {
    int64_t n = 0;
    for (const auto& s : list)
      n += len(s);
    return n;
  };
  for (const auto& f : r->Files)
    evidence += len(f.Path) + len(f.Content) + len(f.Relevance);
  for (const auto& m : r->Modules)
    evidence += len(m.Name) + len(m.Path) + len(m.Type) + len(m.Relevance);
  for (const auto& e : r->Endpoints)
    evidence += len(e.Method) + len(e.Path) + len(e.Handler) + len(e.Relevance);
  for (const auto& f : r->Functions)
    evidence +=
        len(f.Name) + len(f.FullName) + len(f.FilePath) + len(f.Receiver) + sum(f.ReturnTypes);
  for (const auto& t : r->Types) {
    evidence += len(t.Name) + len(t.FilePath) + len(t.TypeKind) + sum(t.Embeds) + sum(t.Methods);
    for (const auto& field : t.Fields)
      evidence += len(field.Name) + len(field.Type);
  }
  for (const auto& i : r->Interfaces)
    evidence += len(i.Name) + len(i.FilePath) + sum(i.Methods);
  for (const auto& c : r->Calls)
    evidence += len(c.CallerName) + len(c.CalleeName) + len(c.CalleeFile) + len(c.CallType);
  for (const auto& i : r->Implementations)
    evidence += len(i.InterfaceName) + len(i.ImplementorName) + len(i.ImplementorFile);
  return {structural, evidence};
}

std::string marshalFallbackForMCP(const nlohmann::ordered_json& value) {
  // The fallback answer is capped at 12288 bytes with its own notice label.
  return truncateTextForMCP(base::gojson::marshalIndent(value), kFallbackJSONBytes,
                            "tool response json")
      .text;
}

} // namespace mcpserver
