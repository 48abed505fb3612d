#include "platform/isolation.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace platform::isolation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The launcher leads a session of its own and its process group: it writes its pid (the
// session's and the group's number) into the record,
// then becomes bwrap, which appends the sandbox's JSON (its child and mount namespace) through
// descriptor 3 and closes it before the command starts.
constexpr const char* kConfinedLauncher = "echo $$ >\"$0\"; exec 3>>\"$0\"; exec \"$@\"";
constexpr const char* kPlainLauncher = "echo $$ >\"$0\"; exec \"$@\"";

std::mutex gMutex;
std::optional<Availability> gForced;
std::optional<Availability> gProbed;

Availability probe() {
  Availability out;
  auto bwrap = lookPath("bwrap");
  if (!bwrap) {
    out.reason = "bubblewrap is not installed";
    return out;
  }
  ProcessOptions opts;
  opts.timeout = 10s;
  opts.outputLimit = 4096;
  auto run = runProcess({*bwrap, "--unshare-user", "--dev-bind", "/", "/", "true"}, opts);
  if (!run) {
    out.reason = run.error().message();
    return out;
  }
  if (!run->success()) {
    std::string text = base::trimSpace(run->err);
    if (text.empty())
      text = base::trimSpace(run->out);
    std::string first = base::trimSpace(text.substr(0, text.find('\n')));
    out.reason = first.empty() ? run->failure()->message() : first;
    return out;
  }
  out.available = true;
  out.bwrap = *bwrap;
  return out;
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';
  pid_t pgrp = 0;
  pid_t session = 0;
};

std::optional<ProcessEntry> readStat(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text = base::readUpTo(fd, 4096);
  ::close(fd);
  // "pid (comm) state ppid pgrp session ...": the name may hold anything, so parse after the
  // last parenthesis.
  size_t close = text.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::vector<std::string> fields = base::split(base::trimSpace(text.substr(close + 1)), " ");
  if (fields.size() < 4 || fields[0].empty())
    return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  e.state = fields[0][0];
  e.pgrp = static_cast<pid_t>(std::atol(fields[2].c_str()));
  e.session = static_cast<pid_t>(std::atol(fields[3].c_str()));
  return e;
}

// Live processes (zombies left out), the caller excluded.
std::vector<ProcessEntry> liveProcesses() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr)
    return out;
  const pid_t self = ::getpid();
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || pid <= 0 || pid == self)
      continue;
    auto e = readStat(static_cast<pid_t>(pid));
    if (e && e->state != 'Z' && e->state != 'X')
      out.push_back(*e);
  }
  ::closedir(dir);
  return out;
}

std::optional<ino_t> mountNamespaceOf(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &st) != 0)
    return std::nullopt;
  return st.st_ino;
}

// Mount points in /proc/<pid>/mountinfo are written with octal escapes for blanks and the like.
std::string unescapeMountPoint(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int v = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = text[i + k];
        if (c < '0' || c > '7') {
          octal = false;
          break;
        }
        v = v * 8 + (c - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Whether the process sees `point` as a mount point: the copy that only our commands' namespaces
// mount over itself, which tells our namespace from another that took its number.
bool mountsAt(pid_t pid, const std::string& point) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const std::string text = base::readUpTo(fd, 16u << 20);
  ::close(fd);
  for (const std::string& line : base::split(text, "\n")) {
    std::vector<std::string> fields = base::split(line, " ");
    if (fields.size() > 4 && unescapeMountPoint(fields[4]) == point)
      return true;
  }
  return false;
}

struct Tracked {
  std::set<pid_t> sessions;        // each command's launcher led one, and its group of that number
  std::map<ino_t, int> namespaces; // held open so the number cannot name another namespace
  // The copies the commands were confined to: a process in a namespace of its own that still
  // sees one mounted over itself was started in ours (it cannot take the mount away).
  std::set<std::string> copies;
  fs::path temporary;
  size_t credited = 0;

  void merge(Tracked&& other) {
    sessions.merge(other.sessions);
    for (auto& [ino, fd] : other.namespaces)
      if (!namespaces.emplace(ino, fd).second)
        ::close(fd);
    other.namespaces.clear();
    copies.merge(other.copies);
  }
};

std::mutex gTrackMutex;
std::map<std::string, Tracked>& tracked() {
  static auto* places = new std::map<std::string, Tracked>();
  return *places;
}

// The commands running now: their record file and the copy they are confined to (empty when
// they are not).
std::map<std::string, std::string>& running() {
  static auto* launches = new std::map<std::string, std::string>();
  return *launches;
}

struct LaunchRecord {
  pid_t group = 0;
  std::optional<ino_t> mountNamespace;
};

LaunchRecord readRecord(const fs::path& path) {
  LaunchRecord out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return out;
  std::string text = base::readUpTo(fd, 64 * 1024);
  ::close(fd);
  out.group = static_cast<pid_t>(std::atol(text.c_str()));
  const std::string key = "\"mnt-namespace\":";
  size_t at = text.find(key);
  if (at != std::string::npos) {
    std::string rest = base::trimSpace(text.substr(at + key.size()));
    char* end = nullptr;
    unsigned long long v = std::strtoull(rest.c_str(), &end, 10);
    if (end != rest.c_str())
      out.mountNamespace = static_cast<ino_t>(v);
  }
  return out;
}

std::optional<ino_t> ownMountNamespace() {
  struct stat st {};
  if (::stat("/proc/self/ns/mnt", &st) != 0)
    return std::nullopt;
  return st.st_ino;
}

bool inSession(const ProcessEntry& e, const std::set<pid_t>& sessions) {
  return sessions.contains(e.session) || sessions.contains(e.pgrp);
}

// What the command of `record` (confined to `copy` when not empty) left running: its session
// while a member lives, its mount namespace while a process in it lives, and the copy while a
// process of a namespace entered from it lives. Nothing is followed when nothing lives: what
// is not there now cannot appear later.
Tracked follow(const fs::path& record, const std::string& copy) {
  Tracked out;
  LaunchRecord rec = readRecord(record);
  const std::optional<ino_t> own = ownMountNamespace();
  std::optional<ino_t> ns = copy.empty() ? std::nullopt : rec.mountNamespace;
  if (ns && ns == own)
    ns.reset();
  bool sessionLives = false, nestedLives = false;
  std::optional<pid_t> inNamespace;
  for (const ProcessEntry& e : liveProcesses()) {
    if (rec.group > 0 && (e.session == rec.group || e.pgrp == rec.group))
      sessionLives = true;
    if (copy.empty())
      continue;
    const std::optional<ino_t> theirs = mountNamespaceOf(e.pid);
    if (!theirs || theirs == own)
      continue;
    if (theirs == ns) {
      if (!inNamespace)
        inNamespace = e.pid;
    } else if (!nestedLives) {
      nestedLives = mountsAt(e.pid, copy);
    }
  }
  if (sessionLives)
    out.sessions.insert(rec.group);
  if (inNamespace) {
    int nsFd =
        ::open(("/proc/" + std::to_string(*inNamespace) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (nsFd >= 0 && (::fstat(nsFd, &st) != 0 || st.st_ino != *ns || !mountsAt(*inNamespace, copy)))
      ::close(nsFd);
    else if (nsFd >= 0)
      out.namespaces.emplace(*ns, nsFd);
  }
  if (!copy.empty() && (sessionLives || !out.namespaces.empty() || nestedLives))
    out.copies.insert(copy);
  return out;
}

// Ends the processes `t` follows: SIGTERM, then SIGKILL to those still there after `polite`.
// Returns how many there were.
size_t endFollowed(Tracked& t, std::chrono::milliseconds polite) {
  const std::optional<ino_t> own = ownMountNamespace();
  auto leftovers = [&] {
    std::vector<pid_t> out;
    for (const ProcessEntry& e : liveProcesses()) {
      bool ours = inSession(e, t.sessions);
      if (!ours && !t.copies.empty()) {
        std::optional<ino_t> ns = mountNamespaceOf(e.pid);
        if (ns && ns != own) {
          ours = t.namespaces.contains(*ns) ||
                 std::ranges::any_of(t.copies,
                                     [&](const std::string& c) { return mountsAt(e.pid, c); });
        }
      }
      if (ours)
        out.push_back(e.pid);
    }
    return out;
  };
  std::set<pid_t> ended;
  // A polite end first: a server may remove its own files; what stays is killed.
  for (pid_t pid : leftovers()) {
    ::kill(pid, SIGTERM);
    ended.insert(pid);
  }
  const auto politeUntil = std::chrono::steady_clock::now() + polite;
  for (int round = 0; !ended.empty() && round < 100; ++round) {
    std::vector<pid_t> left = leftovers();
    if (left.empty())
      break;
    const bool kill = std::chrono::steady_clock::now() >= politeUntil;
    for (pid_t pid : left) {
      if (kill || !ended.contains(pid))
        ::kill(pid, kill ? SIGKILL : SIGTERM);
      ended.insert(pid);
    }
    std::this_thread::sleep_for(20ms);
  }
  for (auto& [ino, fd] : t.namespaces)
    ::close(fd);
  t.namespaces.clear();
  for (pid_t session : t.sessions)
    interrupt::forgetProcessGroup(session);
  return ended.size();
}

void removeTemporary(const fs::path& folder) {
  if (folder.empty())
    return;
  std::error_code ec;
  fs::remove_all(folder, ec);
  interrupt::forgetFolder(folder.string());
}

// The interrupted program's end of what every command started, running or finished; within
// the clean-up's bound, so the polite end is short.
void endEverything() {
  Tracked all;
  std::vector<std::pair<std::string, std::string>> launches;
  {
    std::lock_guard lock(gTrackMutex);
    for (auto& [place, t] : tracked())
      all.merge(std::move(t));
    tracked().clear();
    launches.assign(running().begin(), running().end());
  }
  for (const auto& [record, copy] : launches)
    all.merge(follow(record, copy));
  endFollowed(all, kEndGrace);
}

void endOnInterrupt() {
  // Lives as long as the program: the clean-up may run at any time.
  static const interrupt::Step* step =
      new interrupt::Step(interrupt::Stage::endProcesses, endEverything);
  (void)step;
}

} // namespace

const Availability& availability() {
  std::lock_guard lock(gMutex);
  if (gForced)
    return *gForced;
  if (!gProbed)
    gProbed = probe();
  return *gProbed;
}

void setAvailabilityForTesting(std::optional<Availability> forced) {
  std::lock_guard lock(gMutex);
  gForced = std::move(forced);
  if (!gForced)
    gProbed.reset();
}

Launch::Launch(Launch&& other) noexcept
    : argv_(std::move(other.argv_)), record_(std::move(other.record_)),
      writable_(std::move(other.writable_)), confined_(other.confined_) {
  other.record_.clear();
}

namespace {

// The record is gone and no longer followed as a running command's.
void dropRecord(const fs::path& record) {
  if (record.empty())
    return;
  ::unlink(record.c_str());
  interrupt::forgetFolder(record.string());
  std::lock_guard lock(gTrackMutex);
  running().erase(record.string());
}

fs::path temporaryBase() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

} // namespace

Launch& Launch::operator=(Launch&& other) noexcept {
  if (this != &other) {
    dropRecord(record_);
    argv_ = std::move(other.argv_);
    record_ = std::move(other.record_);
    writable_ = std::move(other.writable_);
    confined_ = other.confined_;
    other.record_.clear();
  }
  return *this;
}

Launch::~Launch() {
  dropRecord(record_);
}

base::Result<Launch> Launch::prepare(const std::vector<std::string>& argv, const fs::path& dir,
                                     const Confinement& confinement) {
  std::string pattern = (temporaryBase() / "quorvel-run-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    return base::fail(base::pathError("create", pattern, errno));
  ::close(fd);

  // An interrupted program removes it with the sandboxes.
  interrupt::recordFolder(pattern);
  endOnInterrupt();
  Launch out;
  out.record_ = pattern;
  const Availability& iso = availability();
  out.confined_ = iso.available && !confinement.writable.empty();
  out.argv_ = {"/bin/sh", "-c", out.confined_ ? kConfinedLauncher : kPlainLauncher, pattern};
  if (out.confined_) {
    out.writable_ = resolved(confinement.writable);
    // No capability inside either: a command run as root could otherwise mount the working
    // folder writable again.
    std::vector<std::string> wrap = {
        iso.bwrap, "--unshare-user", "--cap-drop", "ALL", "--dev-bind", "/", "/"};
    for (const fs::path& p : confinement.readOnly) {
      if (p.empty())
        continue;
      fs::path r = resolved(p);
      if (r == out.writable_)
        continue;
      wrap.insert(wrap.end(), {"--ro-bind", r.string(), r.string()});
    }
    wrap.insert(wrap.end(), {"--bind", out.writable_.string(), out.writable_.string()});
    if (!confinement.temporary.empty()) {
      const std::string t = resolved(confinement.temporary).string();
      wrap.insert(wrap.end(), {"--bind", t, t});
    }
    if (!dir.empty())
      wrap.insert(wrap.end(), {"--chdir", dir.string()});
    wrap.insert(wrap.end(), {"--info-fd", "3", "--"});
    out.argv_.insert(out.argv_.end(), wrap.begin(), wrap.end());
  }
  out.argv_.insert(out.argv_.end(), argv.begin(), argv.end());
  std::lock_guard lock(gTrackMutex);
  running()[out.record_.string()] = out.confined_ ? out.writable_.string() : std::string();
  return out;
}

void Launch::finished(const std::string& place) {
  if (record_.empty())
    return;
  Tracked left = follow(record_, confined_ ? writable_.string() : std::string());
  // The last resort of an interrupted program ends the session's group too.
  for (pid_t session : left.sessions)
    interrupt::recordProcessGroup(session);
  {
    std::lock_guard lock(gTrackMutex);
    if (!left.sessions.empty() || !left.copies.empty())
      tracked()[resolved(place).string()].merge(std::move(left));
  }
  dropRecord(record_);
  record_.clear();
}

base::Result<fs::path> temporaryFolder(const std::string& place) {
  const std::string key = resolved(place).string();
  std::lock_guard lock(gTrackMutex);
  Tracked& t = tracked()[key];
  if (!t.temporary.empty())
    return t.temporary;
  std::string pattern = (temporaryBase() / "quorvel-tmp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::fail(base::pathError("mkdir", pattern, errno));
  interrupt::recordFolder(pattern);
  t.temporary = pattern;
  return t.temporary;
}

void creditEnded(const std::string& place, size_t n) {
  if (n == 0)
    return;
  std::lock_guard lock(gTrackMutex);
  tracked()[resolved(place).string()].credited += n;
}

size_t endLeftovers(const std::string& place) {
  Tracked t;
  {
    std::lock_guard lock(gTrackMutex);
    auto it = tracked().find(resolved(place).string());
    if (it == tracked().end())
      return 0;
    t = std::move(it->second);
    tracked().erase(it);
  }
  size_t ended = t.sessions.empty() && t.copies.empty() ? 0 : endFollowed(t, 1s);
  removeTemporary(t.temporary);
  return ended + t.credited;
}

} // namespace platform::isolation
