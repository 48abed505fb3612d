#include "cliapp/account/account_files.h"

#include "base/files.h"
#include "base/text.h"

namespace cliapp {

namespace fs = std::filesystem;

base::Result<fs::path> ensureAccountDir() {
  TRY_ASSIGN_WRAP(auto home, "failed to get home directory", base::homeDir());
  fs::path dir = base::accountDir(home);
  TRY_WRAP("failed to create .quorvel directory", base::mkdirAll(dir, 0755));
  return dir;
}

base::Result<void> writeAccountFile(const fs::path& path, std::string_view data) {
  return base::writeFile(path, data, 0600, /*forceMode=*/true);
}

base::Result<void> saveAPIKey(std::string_view key) {
  std::string trimmed = base::trimSpace(key);
  if (trimmed.empty())
    return base::fail("api key is empty");
  TRY_ASSIGN(fs::path dir, ensureAccountDir());
  TRY_WRAP("failed to write API key file", writeAccountFile(dir / "api_key", trimmed));
  TRY_WRAP("failed to write legacy API key file", writeAccountFile(dir / "apikey", trimmed));
  return {};
}

base::Result<void> saveAPIURL(std::string_view apiURL) {
  std::string trimmed = base::trimSpace(apiURL);
  if (trimmed.empty())
    return {};
  TRY_ASSIGN(fs::path dir, ensureAccountDir());
  TRY_WRAP("failed to write API URL file", writeAccountFile(dir / "api_url", trimmed));
  return {};
}

base::Result<void> saveOrganizationID(std::string_view organizationID) {
  TRY_ASSIGN(fs::path dir, ensureAccountDir());
  TRY_WRAP("failed to write organization ID file",
           writeAccountFile(dir / "organization_id", organizationID));
  return {};
}

} // namespace cliapp
