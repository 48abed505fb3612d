#pragma once
// Opening a web address in the user's browser through the system's URL handler.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// The handler's argument vector for this system: Windows `rundll32 url.dll,FileProtocolHandler
// <url>`, macOS `open <url>`, elsewhere `xdg-open <url>`. The address is one argument and never
// passes through a shell.
std::vector<std::string> browserCommand(std::string_view url);

// Starts the handler without waiting for it; fails only when it cannot be started.
base::Result<void> OpenBrowser(std::string_view url);

} // namespace platform
