#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace platform::interrupt {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
// How long the clean-up may take before the last resort ends the process.
constexpr unsigned kBoundSeconds = 3;
constexpr char kSignalled = 's';
constexpr char kQuit = 'q';

// Set by the handlers and read by every thread: lock-free, so a handler may touch them.
std::atomic<int> g_signal{0};
std::atomic<void (*)()> g_safeRestore{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<void (*)()>::is_always_lock_free);

// Both pipes are made once and never closed, so a handler never writes to a reused descriptor.
int g_wakePipe[2] = {-1, -1};   // handler -> watcher
int g_notifyPipe[2] = {-1, -1}; // watcher -> a Takeover's owner

bool pipes() {
  static const bool ok =
      ::pipe2(g_wakePipe, O_CLOEXEC) == 0 && ::pipe2(g_notifyPipe, O_CLOEXEC | O_NONBLOCK) == 0;
  return ok;
}

struct Registered {
  unsigned long id;
  Stage stage;
  std::function<void()> fn;
};

struct State {
  std::mutex mu;
  int installs = 0;
  struct sigaction old[kSignals.size()]{};
  struct sigaction oldAlarm {};
  std::thread watcher;
  base::Context ctx = base::withCancel(base::Context::background());
  std::vector<Registered> steps;
  unsigned long nextId = 1;
  int takeovers = 0;
  int boundedTakeovers = 0;
};

State& state() {
  static State* s = new State; // never destroyed: the watcher may outlive static destruction
  return *s;
}

std::atomic<bool> g_ending{false};
// Whether the watcher runs. It starts on the first need (something to clean up, a cancellation
// asked for), so a command that needs neither starts no thread; a signal before that ends it at
// once, as the clean-up would with nothing to do.
std::atomic<bool> g_watching{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::mutex g_spawnMu; // see SpawnGuard
std::mutex g_writeMu; // see WriteGuard; the clean-up keeps it to the end
std::atomic<std::thread::id> g_finisher{};

// The recorded process groups and folders, which the last resort reads inside a handler: no
// lock, no allocation there. Writers hold state().mu. The first table is static; a full table
// is replaced by one twice its size, made and filled outside any handler and published with
// one atomic store. The one it replaces is never freed, since a handler may be reading it
// (the waste is at most the size of the current table).
template <typename T> class SignalSafeTable {
  static_assert(std::atomic<T>::is_always_lock_free);

public:
  struct Slots {
    size_t size;
    std::atomic<T>* slot;
  };

  constexpr explicit SignalSafeTable(Slots* first) : slots_(first) {}

  // Puts `value` into a free slot, growing the table when there is none; false when the
  // table is full and cannot grow.
  bool add(T value) {
    Slots* t = slots_.load(std::memory_order_acquire);
    for (size_t i = 0; i < t->size; ++i) {
      if (t->slot[i].load() == T{}) {
        t->slot[i].store(value);
        return true;
      }
    }
    auto* slot = new (std::nothrow) std::atomic<T>[2 * t->size];
    auto* bigger = slot != nullptr ? new (std::nothrow) Slots{2 * t->size, slot} : nullptr;
    if (bigger == nullptr) {
      delete[] slot;
      return false;
    }
    for (size_t i = 0; i < bigger->size; ++i)
      slot[i].store(i < t->size ? t->slot[i].load() : T{});
    slot[t->size].store(value);
    slots_.store(bigger, std::memory_order_release);
    return true;
  }

  // Empties the slots holding a value `same` accepts; `drop` gets each value emptied.
  template <typename Same, typename Drop> void remove(Same same, Drop drop) {
    Slots* t = slots_.load(std::memory_order_acquire);
    for (size_t i = 0; i < t->size; ++i) {
      T v = t->slot[i].load();
      if (v != T{} && same(v)) {
        t->slot[i].store(T{});
        drop(v);
      }
    }
  }

  // Calls fn with each value in the table; async-signal-safe when fn is.
  template <typename Fn> void each(Fn fn) const {
    Slots* t = slots_.load(std::memory_order_acquire);
    for (size_t i = 0; i < t->size; ++i)
      if (T v = t->slot[i].load(); v != T{})
        fn(v);
  }

private:
  std::atomic<Slots*> slots_;
};

std::atomic<pid_t> g_firstGroups[64];
constinit SignalSafeTable<pid_t>::Slots g_firstGroupSlots{64, g_firstGroups};
constinit SignalSafeTable<pid_t> g_groups(&g_firstGroupSlots);

std::atomic<pid_t> g_firstNamespaceGroups[16];
constinit SignalSafeTable<pid_t>::Slots g_firstNamespaceGroupSlots{16, g_firstNamespaceGroups};
constinit SignalSafeTable<pid_t> g_namespaceGroups(&g_firstNamespaceGroupSlots);

// Each folder is a copy of its path made when it is recorded.
std::atomic<const char*> g_firstFolders[16];
constinit SignalSafeTable<const char*>::Slots g_firstFolderSlots{16, g_firstFolders};
constinit SignalSafeTable<const char*> g_folders(&g_firstFolderSlots);

// Whether a handler may be reading the tables now or from now on: only once a signal came.
bool lastResortPossible() {
  return g_signal != 0 || g_ending;
}

// A path no longer in the folder table; kept when a handler might still be reading it.
void release(const char* path) {
  if (!lastResortPossible())
    delete[] path;
}

// Inside a handler: _Fork takes none of the locks fork() takes (the allocator's among them, which
// the interrupted thread may hold), and the child only calls execve.
void removeWithRm(const char* path) {
  pid_t pid = ::_Fork();
  if (pid == 0) {
    const char* argv[] = {"rm", "-rf", "--", path, nullptr};
    ::execve("/bin/rm", const_cast<char* const*>(argv), environ);
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void signalRecordedGroups(int sig) {
  g_groups.each([sig](pid_t g) { ::kill(-g, sig); });
}

void killRecordedGroups() {
  signalRecordedGroups(SIGKILL);
}

bool anyRecordedGroupLeft() {
  bool left = false;
  g_groups.each([&left](pid_t g) { left = left || processGroupRunning(g); });
  return left;
}

std::atomic<bool> g_lastResortStarted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Only async-signal-safe calls: runs inside a handler. Once: a handler that comes while it
// runs (the alarm during a second signal's) returns and leaves the end to it, since running
// it again in the middle of its fork would wait for ever.
void lastResort() {
  if (g_lastResortStarted.exchange(true))
    return;
  killRecordedGroups();
  g_namespaceGroups.each([](pid_t g) { ::kill(-g, SIGKILL); });
  g_folders.each(removeWithRm);
  if (auto restore = g_safeRestore.load())
    restore();
  const int sig = g_signal.load();
  ::_exit(128 + (sig != 0 ? sig : SIGTERM));
}

void writeByte(int fd, char c) {
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

extern "C" void onSignal(int sig) {
  if (!g_watching.load())
    ::_exit(128 + sig);
  int saved = errno;
  int none = 0;
  if (g_signal.compare_exchange_strong(none, sig)) {
    writeByte(g_wakePipe[1], kSignalled);
  } else {
    lastResort();
  }
  errno = saved;
}

extern "C" void onAlarm(int) {
  if (g_signal != 0 || g_ending)
    lastResort();
}

void watch() {
  for (;;) {
    char c = 0;
    ssize_t n = ::read(g_wakePipe[0], &c, 1);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0 || c == kQuit)
      return;
    State& s = state();
    std::unique_lock lock(s.mu);
    s.ctx.cancel();
    if (s.takeovers > 0) {
      if (s.boundedTakeovers > 0)
        ::alarm(kBoundSeconds);
      writeByte(g_notifyPipe[1], kSignalled);
      continue;
    }
    lock.unlock();
    finish();
  }
}

std::atomic<int> g_watcherStartDelayMs{0}; // see holdWatcherStartForTest

// Called before anything is recorded or started, so that a signal either finds the watcher
// running or finds nothing to clean up.
void ensureWatcher() {
  if (g_watching.load(std::memory_order_acquire))
    return;
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.installs == 0 || s.watcher.joinable())
    return;
  s.watcher = std::thread(watch);
  if (const int ms = g_watcherStartDelayMs.load(); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  g_watching = true;
}

void drain(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

} // namespace

Installation::Installation() {
  if (!pipes())
    return;
  State& s = state();
  std::lock_guard lock(s.mu);
  ok_ = true;
  if (s.installs++ > 0)
    return;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // A signal must not break the reads and writes the program is in the middle of.
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &sa, &s.old[i]);
  struct sigaction alarmAction = sa;
  alarmAction.sa_handler = onAlarm;
  ::sigaction(SIGALRM, &alarmAction, &s.oldAlarm);
}

Installation::~Installation() {
  if (!ok_)
    return;
  State& s = state();
  std::unique_lock lock(s.mu);
  if (--s.installs > 0)
    return;
  for (size_t i = 0; i < kSignals.size(); ++i)
    ::sigaction(kSignals[i], &s.old[i], nullptr);
  ::sigaction(SIGALRM, &s.oldAlarm, nullptr);
  std::thread watcher = std::move(s.watcher);
  lock.unlock();
  if (watcher.joinable()) {
    writeByte(g_wakePipe[1], kQuit);
    watcher.join();
  }
  g_watching = false;
  lock.lock();
  drain(g_wakePipe[0]);
  drain(g_notifyPipe[0]);
  g_signal = 0;
  s.ctx = base::withCancel(base::Context::background());
}

int received() {
  return g_signal;
}

base::Context context() {
  ensureWatcher();
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.ctx;
}

namespace {

// Group 1 (and 0) would make kill(-g) reach every process the program may signal.
void recordGroupIn(SignalSafeTable<pid_t>& table, pid_t pgid) {
  if (pgid <= 1)
    return;
  ensureWatcher();
  bool kept = false;
  {
    std::lock_guard lock(state().mu);
    kept = table.add(pgid);
  }
  if (!kept) {
    std::fprintf(stderr, "Warning: process group %d is not ended if the program is interrupted\n",
                 static_cast<int>(pgid));
  }
  // Started while the program ends: the clean-up may already have passed the groups.
  if (g_ending)
    ::kill(-pgid, SIGKILL);
}

} // namespace

void recordNamespaceGroup(pid_t pgid) {
  recordGroupIn(g_namespaceGroups, pgid);
}

void forgetNamespaceGroup(pid_t pgid) {
  std::lock_guard lock(state().mu);
  g_namespaceGroups.remove([pgid](pid_t g) { return g == pgid; }, [](pid_t) {});
}

void recordProcessGroup(pid_t pgid) {
  recordGroupIn(g_groups, pgid);
}

SpawnGuard::SpawnGuard() {
  // Ready before the process exists: a signal from now on reaches the clean-up, which ends it.
  ensureWatcher();
  g_spawnMu.lock();
}

SpawnGuard::~SpawnGuard() {
  g_spawnMu.unlock();
}

namespace {

// A signal came and no Takeover owns it: the clean-up ends the process (or already does).
bool endingSoon() {
  if (g_ending)
    return true;
  if (g_signal == 0)
    return false;
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.takeovers == 0 && s.installs > 0;
}

} // namespace

void stopIfInterrupted() {
  if (!endingSoon() || g_finisher.load() == std::this_thread::get_id())
    return;
  for (;;)
    ::pause();
}

WriteGuard::WriteGuard() {
  ensureWatcher();
  stopIfInterrupted();
  g_writeMu.lock();
  // The signal came while this thread waited for the lock.
  if (endingSoon()) {
    g_writeMu.unlock();
    stopIfInterrupted();
  }
}

WriteGuard::~WriteGuard() {
  g_writeMu.unlock();
}

void forgetProcessGroup(pid_t pgid) {
  std::lock_guard lock(state().mu);
  g_groups.remove([pgid](pid_t g) { return g == pgid; }, [](pid_t) {});
}

void recordFolder(std::string_view path) {
  if (path.empty())
    return;
  ensureWatcher();
  bool kept = false;
  if (auto* copy = new (std::nothrow) char[path.size() + 1]) {
    std::memcpy(copy, path.data(), path.size());
    copy[path.size()] = '\0';
    std::lock_guard lock(state().mu);
    kept = g_folders.add(copy);
    if (!kept)
      delete[] copy;
  }
  if (!kept) {
    std::fprintf(stderr, "Warning: %.*s is not removed if the program is interrupted\n",
                 static_cast<int>(path.size()), path.data());
  }
}

void forgetFolder(std::string_view path) {
  std::lock_guard lock(state().mu);
  g_folders.remove([path](const char* p) { return path == p; }, release);
}

void removeRecordedFolders() {
  std::lock_guard lock(state().mu);
  g_folders.each([](const char* p) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  });
  g_folders.remove([](const char*) { return true; }, release);
}

void holdWatcherStartForTest(std::chrono::milliseconds d) {
  g_watcherStartDelayMs = static_cast<int>(d.count());
}

void setSignalSafeRestore(void (*restore)()) {
  g_safeRestore = restore;
}

Step::Step(Stage stage, std::function<void()> fn) {
  ensureWatcher();
  State& s = state();
  std::lock_guard lock(s.mu);
  id_ = s.nextId++;
  s.steps.push_back({id_, stage, std::move(fn)});
}

Step::~Step() {
  // The clean-up may hold a copy of this step, whose state must outlive its run.
  stopIfInterrupted();
  State& s = state();
  std::lock_guard lock(s.mu);
  std::erase_if(s.steps, [&](const Registered& r) { return r.id == id_; });
}

Takeover::Takeover(bool bounded) : bounded_(bounded) {
  ensureWatcher();
  State& s = state();
  std::lock_guard lock(s.mu);
  ++s.takeovers;
  if (bounded_)
    ++s.boundedTakeovers;
  // A signal that came before the takeover still belongs to its owner.
  if (g_signal != 0 && g_notifyPipe[1] >= 0)
    writeByte(g_notifyPipe[1], kSignalled);
}

Takeover::~Takeover() {
  State& s = state();
  std::lock_guard lock(s.mu);
  --s.takeovers;
  if (bounded_)
    --s.boundedTakeovers;
  // A signal its owner neither ended on nor consumed goes back to the watcher.
  if (s.takeovers == 0 && g_signal != 0 && s.installs > 0)
    writeByte(g_wakePipe[1], kSignalled);
}

int Takeover::fd() const {
  return g_notifyPipe[0];
}

void Takeover::consume() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (g_signal == 0)
    return;
  ::alarm(0);
  drain(g_notifyPipe[0]);
  g_signal = 0;
  s.ctx = base::withCancel(base::Context::background());
}

void finish() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {
    for (;;)
      ::pause();
  }
  g_finisher = std::this_thread::get_id();
  g_ending = true;
  ::alarm(kBoundSeconds);
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.ctx.cancel();
  }
  // A file being written into or out of a sandbox is finished, and none is started after it;
  // the steps are taken once it is, so that they see where the writing stopped.
  g_writeMu.lock();
  std::vector<Registered> steps;
  {
    std::lock_guard lock(s.mu);
    steps = s.steps;
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Registered& a, const Registered& b) { return a.stage < b.stage; });
  auto run = [&](Stage stage) {
    for (const Registered& r : steps)
      if (r.stage == stage && r.fn)
        r.fn();
  };
  {
    std::lock_guard spawning(g_spawnMu); // a process being started gets its group recorded
    std::lock_guard lock(s.mu);
    signalRecordedGroups(SIGTERM);
  }
  // The commands get a moment to clean up after themselves (a build's temporary folders)
  // before what is left of them is killed; the threads that started them reap them meanwhile.
  const auto killAt = std::chrono::steady_clock::now() + kEndGrace;
  while (anyRecordedGroupLeft() && std::chrono::steady_clock::now() < killAt)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lock(s.mu);
    killRecordedGroups();
  }
  run(Stage::endProcesses);
  {
    // What the steps did not end politely ends now, everything in the namespaces with it.
    std::lock_guard lock(s.mu);
    g_namespaceGroups.each([](pid_t g) { ::kill(-g, SIGKILL); });
  }
  removeRecordedFolders();
  run(Stage::removeSandboxes);
  run(Stage::save);
  run(Stage::restoreTerminal);
  run(Stage::report);
  std::fflush(nullptr);
  const int sig = g_signal.load();
  ::_exit(128 + (sig != 0 ? sig : SIGTERM));
}

} // namespace platform::interrupt
