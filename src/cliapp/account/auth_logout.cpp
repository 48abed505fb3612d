/*
 * Removes chosen files from the account directory under the home folder and reports the outcome
 * for `auth logout` (the two key files) and `remove auth` (every auth setting). Both commands go
 * through removeQuorvelHomeFiles, which counts only the files that existed. The Command overloads
 * ignore their arguments and write to the command's output stream.
 */
#include "cliapp/account/auth_logout.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/files.h"
#include "base/text.h"
#include "cliapp/removal/remove_files.h"
#include "platform/cli.h"

namespace cliapp {

base::Result<int> removeQuorvelHomeFiles(const std::vector<std::string>& names,
                                         int* removedBeforeFailure) {
  int removed = 0;
  // Reset before the first early return, so a caller that reads it after homeDir fails sees 0, not
  // a stale value.
  if (removedBeforeFailure)
    *removedBeforeFailure = 0;
  TRY_ASSIGN_WRAP(const std::filesystem::path home, "failed to get home directory",
                  base::homeDir());
  // A blank home path counts as nothing to remove: 0 comes back and no path is built from it.
  if (base::trimSpace(home.string()).empty())
    return 0;
  const std::filesystem::path dir = base::accountDir(home);
  for (const auto& raw : names) {
    std::string name = base::trimSpace(raw);
    // Names that are blank after trimming are skipped and not counted, so "  " in the list is
    // harmless.
    if (name.empty())
      continue;
    // The home folder bounds the pruning: ~/.quorvel may go when left empty, HOME never.
    auto gone = removeFileIfExists(dir / name, home);
    if (!gone) {
      // Removal stops at the first failure: later names are not tried, and the caller learns how
      // many went before it.
      if (removedBeforeFailure)
        *removedBeforeFailure = removed;
      return base::fail(gone.error());
    }
    // A false value means the file was absent; only files that existed are counted.
    if (*gone)
      ++removed;
  }
  return removed;
}

base::Result<int> removeAuthSettings(int* removedBeforeFailure) {
  return removeQuorvelHomeFiles(
      {"api_key", "apikey", "organization_id", "organization", "agent_profile", "api_url"},
      removedBeforeFailure);
}

base::Result<void> runAuthLogout(std::ostream& out) {
  TRY_ASSIGN_WRAP(int removed, "failed to remove saved API key",
                  removeQuorvelHomeFiles({"api_key", "apikey"}));
  // For example, with only "apikey" present, removed is 1 and the success line is printed.
  if (removed > 0) {
    out << "✓ API key removed from ~/.quorvel\n";
  } else {
    out << "No saved API key found.\n";
  }
  return {};
}

base::Result<void> runRemoveAuth(std::ostream& out) {
  TRY_ASSIGN_WRAP(int removed, "failed to remove auth settings", removeAuthSettings());
  if (removed > 0) {
    fmt::print(out, "✓ Auth cleanup: {} item(s) removed from ~/.quorvel\n", removed);
  } else {
    out << "No local auth settings found in ~/.quorvel.\n";
  }
  return {};
}

base::Result<void> runAuthLogout(platform::cli::Command& cmd, const std::vector<std::string>&) {
  return runAuthLogout(cmd.out());
}

base::Result<void> runRemoveAuth(platform::cli::Command& cmd, const std::vector<std::string>&) {
  return runRemoveAuth(cmd.out());
}

} // namespace cliapp
