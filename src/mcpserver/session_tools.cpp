// quorvel_session_bootstrap_status, quorvel_get_persona and quorvel_persona: the session that
// the bootstrap set up, as agents see it, and the persona they may switch to.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "mcpserver/handlers.h"
#include "mcpserver/output_budget.h"
#include "mcpserver/session_tools.h"
#include "mcpserver/status.h"
#include "mcpserver/tool_args.h"
#include "quorvel/client.h"

namespace mcpserver {

bootstrapStatus sanitizedBootstrapStatus(bootstrapStatus s) {
  // The status arrives by value, so the caller's copy is untouched. Metrics are refreshed before
  // any cut, so the counts and byte figures still describe the full content.
  refreshBootstrapMetrics(&s);
  // The counts and byte figures keep describing the full status; only the shown parts shrink.
  if (s.ActivePersona) {
    auto cut = truncateTextForMCP(s.ActivePersona->SystemPrompt, kPersonaBytesCap, "persona");
    s.ActivePersona->SystemPrompt = std::move(cut.text);
    s.PersonaTruncated = cut.truncated;
  }
  auto rules =
      truncateTextForMCP(s.EffectiveRulesContent, kEffectiveRulesBytesCap, "effective rules");
  s.EffectiveRulesContent = std::move(rules.text);
  s.EffectiveRulesTruncated = rules.truncated;
  // The lists keep their first entries up to the cap. The full counts stay as they were, which
  // lets the renderer say "Showing 50 of 80".
  if (std::ssize(s.SystemCommands) > kSystemCommandsCap) {
    s.SystemCommands.resize(kSystemCommandsCap);
    s.SystemCommandsTruncated = true;
  }
  if (std::ssize(s.AvailableSkills) > kAvailableSkillsCap) {
    s.AvailableSkills.resize(kAvailableSkillsCap);
    s.AvailableSkillsTruncated = true;
  }
  return s;
}

std::string renderPersonaResult(const bootstrapStatus& status) {
  // The caps apply before rendering, so the text passed to finalizing is already bounded by
  // section.
  const bootstrapStatus s = sanitizedBootstrapStatus(status);
  std::string out;
  // Sections appear only when they have content, in the order persona, rules, system commands,
  // skills.
  if (s.ActivePersona) {
    out += fmt::format("# Persona: {}\n\n{}\n\n", s.ActivePersona->Name,
                       s.ActivePersona->SystemPrompt);
    if (s.PersonaTruncated)
      out += fmt::format("_Persona truncated for MCP output. Original size: {} bytes._\n\n",
                         s.PersonaBytes);
  }
  if (!s.EffectiveRulesContent.empty()) {
    out += fmt::format("# Rules & Policies\n\n{}\n\n", s.EffectiveRulesContent);
    if (s.EffectiveRulesTruncated)
      out += fmt::format("_Effective rules truncated for MCP output. Original size: {} bytes._\n\n",
                         s.EffectiveRulesBytes);
  }
  if (!s.SystemCommands.empty()) {
    out += "# System Commands\n\n";
    for (const auto& c : s.SystemCommands)
      out += fmt::format("- {}: {}\n", c.Trigger, c.Description);
    out += "\n";
    if (s.SystemCommandsTruncated)
      out += fmt::format("_Showing {} of {} system commands._\n\n", s.SystemCommands.size(),
                         s.SystemCommandsCount);
  }
  if (!s.AvailableSkills.empty()) {
    out += "# Organization Skills\n\n";
    for (const auto& k : s.AvailableSkills)
      out += fmt::format("- {}: {}\n", k.Trigger, k.Name);
    out += "\n";
    if (s.AvailableSkillsTruncated)
      out += fmt::format("_Showing {} of {} skills._\n\n", s.AvailableSkills.size(),
                         s.AvailableSkillsCount);
  }
  // The empty-session message is returned directly and never passes through finalizing.
  if (out.empty())
    return "No persona or skills available for the current session.";
  // A background context and a null client are passed because this renderer has no request or
  // client, and the empty project and namespace leave scope unset.
  return finalizeAndPersistMCPToolOutput(base::Context::background(), nullptr,
                                         "quorvel_get_persona", "structural", out,
                                         static_cast<int64_t>(out.size()), 0, "", "");
}

mcp::ToolHandler makeSessionBootstrapStatusHandler(sharedClient client) {
  return [client](const mcp::ToolRequest& request) {
    bootstrapStatus s = currentBootstrapStatus();
    auto window = client->AvailabilityStatus();
    s.QuorvelForbiddenCooldownActive = window.blocked;
    // A default time point means no cooldown and is shown as an empty string rather than as the
    // epoch.
    s.QuorvelForbiddenCooldownUntil = window.until == quorvel::Client::TimePoint{}
                                          ? std::string()
                                          : base::formatRFC3339(window.until);
    // The record encoder cannot fail, so there is no marshal error to report.
    std::string text = indentedJSON(sanitizedBootstrapStatus(std::move(s)));
    return mcp::ToolResult::ok(finalizeAndPersistMCPToolOutput(
        request.ctx, client.get(), "quorvel_session_bootstrap_status", "structural", text,
        static_cast<int64_t>(text.size()), 0, "", ""));
  };
}

mcp::ToolHandler makeGetPersonaHandler(sharedClient) {
  // The client is not used; the answer comes only from the bootstrap status held in memory.
  return [](const mcp::ToolRequest&) {
    return mcp::ToolResult::ok(renderPersonaResult(currentBootstrapStatus()));
  };
}

mcp::ToolHandler makePersonaHandler(sharedClient client) {
  return [client](const mcp::ToolRequest& request) {
    const Args& args = getArgs(request);
    const std::string slug = base::trimSpace(getStringArg(args, "slug"));
    // A blank or missing slug switches the tool to listing the personas instead of setting one.
    if (!slug.empty()) {
      auto profile = client->GetAgentProfile(request.ctx, slug);
      if (!profile)
        return mcp::ToolResult::error(
            fmt::format("failed to fetch persona '{}': {}", slug, profile.error().message()));
      // The choice holds for the whole process; the rule files get it on their next refresh.
      bootstrapStatus s = currentBootstrapStatus();
      s.ActivePersona = *profile;
      s.ActivePersonaSource = "session";
      s.ActivePersonaExplicit = true;
      setBootstrapState(s);
      recordBootstrapMetrics(currentBootstrapStatus());
      return mcp::ToolResult::ok(fmt::format("Active persona successfully set to '{}' ({}).",
                                             profile->Name, profile->Slug));
    }
    // A failed list returns an error result; a successful list is finalized with no project or
    // namespace.
    auto profiles = client->ListAgentProfiles(request.ctx);
    if (!profiles)
      return mcp::ToolResult::error("failed to list personas: " + profiles.error().message());
    std::string text = "Available Personas:\n\n";
    for (const auto& p : *profiles)
      text += fmt::format("- {} (slug: {})\n  {}\n\n", p.Name, p.Slug, p.Description);
    text += "\nUse this tool again with the 'slug' parameter to set your active persona.";
    return mcp::ToolResult::ok(
        finalizeAndPersistMCPToolOutput(request.ctx, client.get(), "quorvel_persona", "structural",
                                        text, static_cast<int64_t>(text.size()), 0, "", ""));
  };
}

} // namespace mcpserver
