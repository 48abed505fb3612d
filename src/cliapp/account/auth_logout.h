#pragma once
// Removing the saved account files: `auth logout` (the key files) and `remove auth` (all).
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::cli {
class Command;
}

namespace cliapp {

// Removes the named files of ~/.quorvel in order and counts those that existed. The account
// directory (and nothing above the home folder) goes too when it is left empty. On failure the
// error comes with the number removed before it.
base::Result<int> removeQuorvelHomeFiles(const std::vector<std::string>& names,
                                         int* removedBeforeFailure = nullptr);
// api_key, apikey, organization_id, organization, agent_profile, api_url.
base::Result<int> removeAuthSettings(int* removedBeforeFailure = nullptr);

base::Result<void> runAuthLogout(std::ostream& out);
base::Result<void> runRemoveAuth(std::ostream& out);
// The handlers of `auth logout` and `remove auth`; arguments are not read.
base::Result<void> runAuthLogout(platform::cli::Command& cmd, const std::vector<std::string>& args);
base::Result<void> runRemoveAuth(platform::cli::Command& cmd, const std::vector<std::string>& args);

} // namespace cliapp
