#include "platform/isolation.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace platform::isolation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Holds a place's PID namespace open: a shell that waits for input that never comes. When the
// program ends, however it ends, its end of the shell's standard input closes, and the shell
// kills every other process of the namespace (its init then ends too).
constexpr const char* kHolderCommand = "read -r never; kill -KILL -1";
constexpr auto kHolderStart = 10s;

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
  auto run =
      runProcess({*bwrap, "--unshare-user", "--unshare-pid", "--dev-bind", "/", "/", "true"}, opts);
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
  pid_t ppid = 0;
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
  e.ppid = static_cast<pid_t>(std::atol(fields[1].c_str()));
  e.pgrp = static_cast<pid_t>(std::atol(fields[2].c_str()));
  e.session = static_cast<pid_t>(std::atol(fields[3].c_str()));
  return e;
}

bool living(const ProcessEntry& e) {
  return e.state != 'Z' && e.state != 'X';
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
    if (e && living(*e))
      out.push_back(*e);
  }
  ::closedir(dir);
  return out;
}

std::optional<ino_t> inodeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::nullopt;
  return st.st_ino;
}

// Whether the process lives in the PID namespace `ns` or in one made below it (a process cannot
// leave either).
bool inNamespace(pid_t pid, ino_t ns) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
  bool found = false;
  for (int depth = 0; fd >= 0 && depth < 32 && !found; ++depth) {
    found = inodeOf(fd) == ns;
    int parent = found ? -1 : ::ioctl(fd, NS_GET_PARENT);
    ::close(fd);
    fd = parent;
  }
  if (fd >= 0)
    ::close(fd);
  return found;
}

// A place's PID namespace and the user namespace that owns it, made by a bubblewrap of ours
// (the leader of `group`, which the namespace's init belongs to). Every command of the place
// runs in them, so whatever a command starts stays inside, however it changes its mounts,
// session or namespaces; killing the init ends it all. `group` is never reaped while held, so
// its number cannot name another group.
struct Holder {
  pid_t group = 0;
  pid_t init = 0;
  pid_t shell = 0; // the holding shell, the init's child
  ino_t pidNamespace = 0;
  int userNs = -1;
  int pidNs = -1;
  int keepAlive = -1; // the write end of the holder's standard input

  bool alive() const {
    auto e = readStat(init);
    if (!e || !living(*e) || e->ppid != group)
      return false;
    int fd = ::open(("/proc/" + std::to_string(init) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fd >= 0 && inodeOf(fd) == pidNamespace;
    if (fd >= 0)
      ::close(fd);
    return same;
  }
};

// Kills the namespace (its init, and so every process in it), reaps our bubblewrap and lets go.
void endHolder(Holder& h) {
  if (h.group > 0) {
    ::kill(-h.group, SIGKILL);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      pid_t r = ::waitpid(h.group, &status, WNOHANG);
      if (r == h.group || (r < 0 && errno == ECHILD))
        break;
      std::this_thread::sleep_for(5ms);
    }
    interrupt::forgetNamespaceGroup(h.group);
  }
  for (int* fd : {&h.userNs, &h.pidNs, &h.keepAlive})
    if (*fd >= 0)
      ::close(std::exchange(*fd, -1));
  h.group = 0;
}

// The JSON bubblewrap writes to its info descriptor, up to its closing brace.
std::string readInfo(int fd) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + kHolderStart;
  while (text.find('}') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      break;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::optional<long long> jsonNumber(const std::string& text, const std::string& key) {
  size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos)
    return std::nullopt;
  std::string rest = base::trimSpace(text.substr(at + key.size() + 3));
  char* end = nullptr;
  long long v = std::strtoll(rest.c_str(), &end, 10);
  if (end == rest.c_str())
    return std::nullopt;
  return v;
}

base::Result<Holder> startHolder(const Availability& iso, const Confinement& confinement) {
  int keep[2], info[2];
  if (::pipe2(keep, O_CLOEXEC) != 0)
    return base::fail("pipe: " + base::errnoText(errno));
  if (::pipe2(info, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(keep[0]);
    ::close(keep[1]);
    return base::fail("pipe: " + base::errnoText(e));
  }
  // The holder sees what the commands see: should anything reach into it, it writes no more.
  // Its /proc is the namespace's own: through /proc/1/root a command reaches the holder's
  // mounts, where the machine's processes would show.
  std::vector<std::string> argv = {iso.bwrap, "--unshare-user", "--unshare-pid", "--dev-bind", "/",
                                   "/",       "--proc",         "/proc"};
  for (const fs::path& p : confinement.readOnly)
    if (!p.empty())
      argv.insert(argv.end(), {"--ro-bind", resolved(p).string(), resolved(p).string()});
  argv.insert(argv.end(), {"--info-fd", "3", "--", "/bin/sh", "-c", kHolderCommand});
  auto started = startInBackground(argv, keep[0], {info[1]}, interrupt::recordNamespaceGroup);
  ::close(keep[0]);
  ::close(info[1]);
  Holder h;
  h.keepAlive = keep[1];
  if (!started) {
    ::close(info[0]);
    ::close(h.keepAlive);
    return base::fail(started.error());
  }
  h.group = *started;
  const std::string text = readInfo(info[0]);
  ::close(info[0]);
  auto fail = [&h](const std::string& why) -> base::Result<Holder> {
    endHolder(h);
    return base::fail("start the task's namespace: " + why);
  };
  auto init = jsonNumber(text, "child-pid");
  if (!init || *init <= 1)
    return fail(text.empty() ? "bubblewrap did not start" : base::trimSpace(text));
  h.init = static_cast<pid_t>(*init);
  // Only the child of our bubblewrap is the init: the number is checked before it is used.
  auto e = readStat(h.init);
  if (!e || e->ppid != h.group)
    return fail("its init is gone");
  const std::string ns = "/proc/" + std::to_string(h.init) + "/ns/";
  h.userNs = ::open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
  h.pidNs = ::open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
  if (h.userNs < 0 || h.pidNs < 0)
    return fail(base::errnoText(errno));
  h.pidNamespace = inodeOf(h.pidNs).value_or(0);
  // The init's only child, once it has started it.
  for (auto until = std::chrono::steady_clock::now() + kHolderStart;
       h.shell == 0 && std::chrono::steady_clock::now() < until;) {
    for (const ProcessEntry& p : liveProcesses())
      if (p.ppid == h.init)
        h.shell = p.pid;
    if (h.shell == 0)
      std::this_thread::sleep_for(2ms);
  }
  if (h.shell == 0 || !h.alive())
    return fail("its init is gone");
  return h;
}

struct Tracked {
  std::set<pid_t> sessions;    // each unconfined command's session, and its group of that number
  std::vector<Holder> holders; // the place's namespace (several once places are merged)
  fs::path temporary;
  size_t credited = 0;
  std::shared_ptr<std::mutex> starting; // held while the place's holder is checked and started

  void merge(Tracked&& other) {
    sessions.merge(other.sessions);
    holders.insert(holders.end(), other.holders.begin(), other.holders.end());
    other.holders.clear();
  }
};

std::mutex gTrackMutex;
std::map<std::string, Tracked>& tracked() {
  static auto* places = new std::map<std::string, Tracked>();
  return *places;
}

// Ends the processes `t` follows: SIGTERM, then SIGKILL to those still there after `polite`
// (for a namespace, to its init: everything in it ends). Returns how many there were.
size_t endFollowed(Tracked& t, std::chrono::milliseconds polite) {
  auto leftovers = [&] {
    std::vector<pid_t> out;
    for (const ProcessEntry& e : liveProcesses()) {
      bool ours = t.sessions.contains(e.session) || t.sessions.contains(e.pgrp);
      for (const Holder& h : t.holders)
        ours = ours || (h.group > 0 && e.pid != h.init && e.pid != h.shell &&
                        inNamespace(e.pid, h.pidNamespace));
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
  for (Holder& h : t.holders)
    endHolder(h);
  t.holders.clear();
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
  {
    std::lock_guard lock(gTrackMutex);
    for (auto& [place, t] : tracked())
      all.merge(std::move(t));
    tracked().clear();
  }
  endFollowed(all, kEndGrace);
}

void endOnInterrupt() {
  // Lives as long as the program: the clean-up may run at any time.
  static const interrupt::Step* step =
      new interrupt::Step(interrupt::Stage::endProcesses, endEverything);
  (void)step;
}

// The namespace of `place`, started on first use and again when it is gone (a command ended
// its holder); descriptors of it for one command. The place's own lock is held from the check
// to the start, so two commands of the place started at once share one holder; other places
// wait for none of it.
base::Result<std::pair<int, int>> namespacesOf(const std::string& place, const Availability& iso,
                                               const Confinement& confinement) {
  auto duplicates = [](const Holder& h) {
    return std::pair{::fcntl(h.userNs, F_DUPFD_CLOEXEC, 3), ::fcntl(h.pidNs, F_DUPFD_CLOEXEC, 3)};
  };
  std::shared_ptr<std::mutex> starting;
  {
    std::lock_guard lock(gTrackMutex);
    std::shared_ptr<std::mutex>& own = tracked()[place].starting;
    if (!own)
      own = std::make_shared<std::mutex>();
    starting = own;
  }
  std::lock_guard start(*starting);
  std::optional<Holder> gone;
  {
    std::lock_guard lock(gTrackMutex);
    Tracked& t = tracked()[place];
    if (!t.holders.empty() && t.holders.front().alive())
      return duplicates(t.holders.front());
    if (!t.holders.empty()) {
      gone = t.holders.front();
      t.holders.erase(t.holders.begin());
    }
  }
  if (gone)
    endHolder(*gone);
  TRY_ASSIGN(Holder h, startHolder(iso, confinement));
  std::pair fds = duplicates(h);
  std::lock_guard lock(gTrackMutex);
  Tracked& t = tracked()[place];
  t.holders.insert(t.holders.begin(), h);
  return fds;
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
    : argv_(std::move(other.argv_)), inherit_(std::move(other.inherit_)),
      place_(std::move(other.place_)), confined_(other.confined_) {
  other.inherit_.clear();
}

Launch& Launch::operator=(Launch&& other) noexcept {
  if (this != &other) {
    for (int fd : inherit_)
      ::close(fd);
    argv_ = std::move(other.argv_);
    inherit_ = std::move(other.inherit_);
    place_ = std::move(other.place_);
    confined_ = other.confined_;
    other.inherit_.clear();
  }
  return *this;
}

Launch::~Launch() {
  for (int fd : inherit_)
    ::close(fd);
}

base::Result<Launch> Launch::prepare(const std::vector<std::string>& argv, const fs::path& dir,
                                     const Confinement& confinement) {
  endOnInterrupt();
  Launch out;
  const Availability& iso = availability();
  out.confined_ = iso.available && !confinement.writable.empty();
  out.place_ = resolved(confinement.writable).string();
  if (!out.confined_) {
    out.argv_ = argv;
    return out;
  }
  TRY_ASSIGN(auto fds, namespacesOf(out.place_, iso, confinement));
  out.inherit_ = {fds.first, fds.second};
  if (fds.first < 0 || fds.second < 0)
    return base::fail("dup: " + base::errnoText(errno));
  // The place's user and PID namespaces (descriptors 3 and 4), a mount namespace of the
  // command's own with a /proc of that PID namespace, and no capability in it: a command run
  // as root could otherwise mount the working folder writable again.
  out.argv_ = {iso.bwrap, "--userns",   "3", "--pidns", "4",      "--cap-drop",
               "ALL",     "--dev-bind", "/", "/",       "--proc", "/proc"};
  for (const fs::path& p : confinement.readOnly) {
    if (p.empty())
      continue;
    fs::path r = resolved(p);
    if (r.string() == out.place_)
      continue;
    out.argv_.insert(out.argv_.end(), {"--ro-bind", r.string(), r.string()});
  }
  out.argv_.insert(out.argv_.end(), {"--bind", out.place_, out.place_});
  if (!confinement.temporary.empty()) {
    const std::string t = resolved(confinement.temporary).string();
    out.argv_.insert(out.argv_.end(), {"--bind", t, t});
  }
  for (const auto& [file, instead] : confinement.standIns)
    out.argv_.insert(out.argv_.end(), {"--ro-bind", file.string(), instead.string()});
  if (!dir.empty())
    out.argv_.insert(out.argv_.end(), {"--chdir", dir.string()});
  // The namespace descriptors served bubblewrap only: the command does not keep them.
  out.argv_.insert(out.argv_.end(), {"--", "/bin/sh", "-c", "exec \"$@\" 3<&- 4<&-", "sh"});
  out.argv_.insert(out.argv_.end(), argv.begin(), argv.end());
  return out;
}

void Launch::finished(pid_t group) {
  for (int fd : inherit_)
    ::close(fd);
  inherit_.clear();
  // A confined command's processes stay in the place's namespace. An unconfined one's are
  // followed through its session, whose number is the pid the program started: nothing the
  // command can write decides what an interrupt ends.
  if (confined_ || group <= 1)
    return;
  const bool lives = std::ranges::any_of(liveProcesses(), [group](const ProcessEntry& e) {
    return e.session == group || e.pgrp == group;
  });
  if (!lives)
    return;
  // The last resort of an interrupted program ends the session's group too.
  interrupt::recordProcessGroup(group);
  std::lock_guard lock(gTrackMutex);
  tracked()[place_].sessions.insert(group);
}

namespace {

fs::path temporaryBase() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

} // namespace

namespace {

// This run's PID namespace, as the kernel numbers it; 0 when it cannot tell.
unsigned long long pidNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

} // namespace

std::string runFolderPrefix(std::string_view prefix) {
  return std::string(prefix) + "-" + std::to_string(pidNamespace()) + "-" +
         std::to_string(::getpid()) + "-";
}

bool namesEndedRun(const fs::path& entry, std::string_view prefix) {
  const std::string ns = std::to_string(pidNamespace());
  const std::string name = entry.filename().string();
  // "<prefix>-<namespace>-<pid>-XXXXXX"
  const std::string start = std::string(prefix) + "-" + ns + "-";
  if (ns == "0" || !name.starts_with(start))
    return false;
  const std::string rest = name.substr(start.size());
  const size_t dash = rest.find('-');
  // A process number that does not parse (a folder of another user's named like ours) makes
  // the name a foreign one.
  pid_t pid = 0;
  if (dash == std::string::npos || dash == 0 || rest.size() - dash - 1 != 6 ||
      std::from_chars(rest.data(), rest.data() + dash, pid).ptr != rest.data() + dash || pid <= 0)
    return false;
  struct stat st {};
  return pid != ::getpid() && ::lstat(entry.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
         ::kill(pid, 0) != 0 && errno == ESRCH;
}

size_t removeFoldersOfEndedRuns(const std::vector<std::string>& prefixes) {
  const fs::path base = temporaryBase();
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        std::ranges::none_of(prefixes, [&it](const std::string& prefix) {
          return namesEndedRun(it->path(), prefix);
        }))
      continue;
    std::error_code removing;
    fs::remove_all(it->path(), removing);
    if (!removing)
      ++removed;
  }
  return removed;
}

base::Result<fs::path> temporaryFolder(const std::string& place) {
  const std::string key = resolved(place).string();
  std::lock_guard lock(gTrackMutex);
  Tracked& t = tracked()[key];
  if (!t.temporary.empty())
    return t.temporary;
  std::string pattern = (temporaryBase() / (runFolderPrefix("quorvel-tmp") + "XXXXXX")).string();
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
  size_t ended = t.sessions.empty() && t.holders.empty() ? 0 : endFollowed(t, 1s);
  removeTemporary(t.temporary);
  return ended + t.credited;
}

} // namespace platform::isolation
