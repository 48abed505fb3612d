#include "cliapp/account/account_files.h"

#include "base/files.h"
#include "base/text.h"

namespace cliapp {

namespace fs = std::filesystem;

base::Result<fs::path> ensureAccountDir() {
  auto home = base::homeDir();
  if (!home)
    return base::fail(base::wrap("failed to get home directory", home.error()));
  fs::path dir = base::accountDir(*home);
  if (auto made = base::mkdirAll(dir, 0755); !made) {
    return base::fail(base::wrap("failed to create .quorvel directory", made.error()));
  }
  return dir;
}

base::Result<void> writeAccountFile(const fs::path& path, std::string_view data) {
  return base::writeFile(path, data, 0600, /*forceMode=*/true);
}

base::Result<void> saveAPIKey(std::string_view key) {
  std::string trimmed = base::trimSpace(key);
  if (trimmed.empty())
    return base::fail("api key is empty");
  auto dir = ensureAccountDir();
  if (!dir)
    return base::fail(dir.error());
  if (auto w = writeAccountFile(*dir / "api_key", trimmed); !w) {
    return base::fail(base::wrap("failed to write API key file", w.error()));
  }
  if (auto w = writeAccountFile(*dir / "apikey", trimmed); !w) {
    return base::fail(base::wrap("failed to write legacy API key file", w.error()));
  }
  return {};
}

base::Result<void> saveAPIURL(std::string_view apiURL) {
  std::string trimmed = base::trimSpace(apiURL);
  if (trimmed.empty())
    return {};
  auto dir = ensureAccountDir();
  if (!dir)
    return base::fail(dir.error());
  if (auto w = writeAccountFile(*dir / "api_url", trimmed); !w) {
    return base::fail(base::wrap("failed to write API URL file", w.error()));
  }
  return {};
}

base::Result<void> saveOrganizationID(std::string_view organizationID) {
  auto dir = ensureAccountDir();
  if (!dir)
    return base::fail(dir.error());
  if (auto w = writeAccountFile(*dir / "organization_id", organizationID); !w) {
    return base::fail(base::wrap("failed to write organization ID file", w.error()));
  }
  return {};
}

} // namespace cliapp
