#include "auth/config.h"

#include "base/files.h"
#include "base/text.h"

namespace auth {

base::Result<std::string> GetAPIKey() {
  if (auto env = base::getEnv("QUORVEL_API_KEY")) {
    std::string key = base::trimSpace(*env);
    if (!key.empty())
      return key;
  }
  TRY_ASSIGN_WRAP(const auto home, "failed to get home directory", base::homeDir());

  const auto dir = base::accountDir(home);
  auto data = base::readRegularFileFollowingLinks(dir / "api_key");
  if (!data) {
    // The older file name is only a fallback for a missing or unreadable api_key.
    data = base::readRegularFileFollowingLinks(dir / "apikey");
    if (!data) {
      return base::fail(
          "API key not found. Run 'quorvel auth login' or set QUORVEL_API_KEY environment "
          "variable");
    }
  }
  std::string key = base::trimSpace(*data);
  if (key.empty()) {
    return base::fail(
        "API key file is empty. Run 'quorvel auth login' or set QUORVEL_API_KEY environment "
        "variable");
  }
  return key;
}

} // namespace auth
