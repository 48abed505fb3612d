/*
 * Picks this system's URL handler command for an address at compile time, then hands that argument
 * list to startDetached and returns its result unchanged.
 */
#include "platform/browser.h"

#include "platform/process.h"

namespace platform {

std::vector<std::string> browserCommand(std::string_view url) {
#if defined(_WIN32)
  return {"rundll32", "url.dll,FileProtocolHandler", std::string(url)};
#elif defined(__APPLE__)
  return {"open", std::string(url)};
#else
  return {"xdg-open", std::string(url)};
#endif
}

base::Result<void> OpenBrowser(std::string_view url) {
  return startDetached(browserCommand(url));
}

} // namespace platform
