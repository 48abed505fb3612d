#pragma once
// The agent-facing view of the session status, shared by the status and persona tools.
#include <string>

#include "mcpserver/status.h"

namespace mcpserver {

// A copy of the status with the persona prompt, the effective rules and the two lists cut to
// their caps; counts and byte figures still describe the full status.
bootstrapStatus sanitizedBootstrapStatus(bootstrapStatus s);

// The markdown answer of quorvel_get_persona: persona, rules, system commands, skills.
std::string renderPersonaResult(const bootstrapStatus& s);

} // namespace mcpserver
