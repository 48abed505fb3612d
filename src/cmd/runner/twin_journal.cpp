#include "cmd/runner/twin_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "platform/isolation.h"
#include "workspacecfg/workspacecfg.h"

namespace cmd {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournal = "quorvel-twins";
// A journal names the files of a promotion or a few: one longer than this is no journal of ours.
constexpr size_t kMaxJournal = size_t{64} << 20;

fs::path journalFolder(const fs::path& workspace) {
  auto home = base::homeDir();
  if (!home)
    return {};
  return workspacecfg::Dir(*home, workspacecfg::ResolveWorkspaceRoot(*home, workspace.string())) /
         "twins";
}

struct openJournals {
  std::mutex mu;
  std::map<fs::path, std::pair<fs::path, int>> byWorkspace; // the journal and its descriptor
};

openJournals& journals() {
  static auto* all = new openJournals; // used until the process ends
  return *all;
}

} // namespace

void noteTwin(const fs::path& workspace, const fs::path& twin) {
  std::lock_guard lock(journals().mu);
  auto it = journals().byWorkspace.find(workspace);
  if (it == journals().byWorkspace.end()) {
    const fs::path folder = journalFolder(workspace);
    if (folder.empty() || !base::mkdirAll(folder, 0700))
      return;
    const fs::path file = folder / (platform::isolation::runFolderPrefix(kJournal) +
                                    base::hexEncode(base::randomBytes(3)));
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return;
    it = journals().byWorkspace.emplace(workspace, std::make_pair(file, fd)).first;
  }
  // Written before the twin is made: the kernel keeps it when the process is killed.
  base::writeAll(it->second.second, twin.string() + std::string(1, '\0'));
}

void endTwinJournal(const fs::path& workspace) {
  std::lock_guard lock(journals().mu);
  auto it = journals().byWorkspace.find(workspace);
  if (it == journals().byWorkspace.end())
    return;
  ::close(it->second.second);
  ::unlink(it->second.first.c_str());
  journals().byWorkspace.erase(it);
}

size_t removeTwinsOfEndedRuns(const fs::path& workspace) {
  const fs::path folder = journalFolder(workspace);
  size_t removed = 0;
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec))
    return removed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!platform::isolation::namesEndedRun(it->path(), kJournal))
      continue;
    auto text = base::readRegularFile(it->path(), kMaxJournal);
    if (!text)
      continue;
    for (const std::string& named : base::split(*text, std::string_view("\0", 1))) {
      const fs::path twin = named;
      struct stat st {};
      // Only a twin's name, as the promotion made it: what the journal names is never taken
      // for anything else.
      const std::string rel = twin.lexically_relative(workspace).generic_string();
      if (!twin.is_absolute() || rel.empty() || rel.starts_with("..") ||
          !base::isWriteTemporary(twin.filename().string()) || ::lstat(twin.c_str(), &st) != 0 ||
          st.st_uid != ::geteuid() || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        continue;
      if (::unlink(twin.c_str()) == 0)
        ++removed;
    }
    ::unlink(it->path().c_str());
  }
  return removed;
}

} // namespace cmd
