#pragma once
// `profile list` and `profile set`: the organization's agent profiles and the one active on
// this machine (~/.quorvel/agent_profile).
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform::cli {
class Command;
}

namespace cliapp {

struct AgentProfileResponse {
  std::string id;
  std::string slug;
  std::string name;
  std::string description;
  std::string system_prompt;
  std::vector<std::string> allowed_tools;
  bool is_default = false;
  bool enabled = false;
};

// GET <apiURL>/v1/agent-profiles with the key as a bearer token.
base::Result<std::vector<AgentProfileResponse>>
listAgentProfilesAPI(std::string_view apiURL, std::string_view apiKey,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

base::Result<void> runProfileList(std::ostream& out);
// Only the first argument is read.
base::Result<void> runProfileSet(const std::vector<std::string>& args, std::ostream& out);
// The handlers of `profile list` and `profile set` (also `profile <slug>`).
base::Result<void> runProfileList(platform::cli::Command& cmd,
                                  const std::vector<std::string>& args);
base::Result<void> runProfileSet(platform::cli::Command& cmd, const std::vector<std::string>& args);

} // namespace cliapp
