#pragma once
// The token login: save a pasted API key (and the API address) without the browser.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cliapp/account/org_cache.h"

namespace platform::cli {
class Command;
}

namespace cliapp {

// `auth set-token [token]`: --token, else the first argument; both trimmed.
base::Result<void> runAuthSetToken(std::string_view tokenOption, std::string_view apiURL,
                                   const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err);

// The handler of `auth set-token`.
base::Result<void> runAuthSetToken(platform::cli::Command& cmd,
                                   const std::vector<std::string>& args);

// Saves the key and the address, refreshes the organization cache and reports. A key the
// service refuses (401, 403) is still saved, and the login fails saying so; a verification
// that could not be made (no answer, another status) only warns on `err`.
base::Result<void> loginWithToken(std::string_view token, std::string_view apiURL,
                                  std::ostream& out, std::ostream& err,
                                  const OrgFetchTimeouts& timeouts = {});

} // namespace cliapp
