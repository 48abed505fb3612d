#include "platform/terminal/program.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "base/files.h"
#include "platform/interrupt.h"
#include "platform/terminal/renderer.h"
#include "platform/terminal/screen_owner.h"

namespace platform::terminal {
namespace {

constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[?25l\x1b[?2004h";
constexpr char kLeaveScreen[] = "\x1b[?2004l\x1b[?25h\x1b[?1049l";

// What the signal handlers need, kept in plain globals: a handler may only use
// async-signal-safe calls, so it writes the fixed sequences and sets the saved modes back.
// SIGINT, SIGTERM and SIGHUP belong to the program's interruption path, which restores the
// terminal through restoreForInterrupt (or, as a last resort, restoreSignalSafe).
struct TerminalState {
  int inFd = -1;
  int outFd = -1;
  int wakeFd = -1;
  termios saved{};
  termios raw{};
};
TerminalState gTerm;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};
constexpr int kHandledSignals[] = {SIGSEGV, SIGBUS,   SIGFPE,  SIGILL, SIGABRT,
                                   SIGQUIT, SIGWINCH, SIGTSTP, SIGCONT};
// Drawing, lending and taking back the terminal, and the interruption's restore exclude each
// other, so no frame is drawn on the shell's screen after the restore.
std::mutex gScreenMu;
struct sigaction gOldActions[std::size(kHandledSignals)];

void rawWrite(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void wake(char why) {
  if (gTerm.wakeFd >= 0) {
    int saved = errno;
    rawWrite(gTerm.wakeFd, &why, 1);
    errno = saved;
  }
}

void leaveTerminal() {
  rawWrite(gTerm.outFd, kLeaveScreen, sizeof(kLeaveScreen) - 1);
  ::tcsetattr(gTerm.inFd, TCSAFLUSH, &gTerm.saved);
}

void enterTerminal() {
  ::tcsetattr(gTerm.inFd, TCSAFLUSH, &gTerm.raw);
  rawWrite(gTerm.outFd, kEnterScreen, sizeof(kEnterScreen) - 1);
}

// The one owner of the terminal's state; every path below changes it through this.
ScreenOwner gScreen({enterTerminal, leaveTerminal});

void restoreSignalSafe() {
  gScreen.end();
}

void restoreForInterrupt() {
  std::lock_guard lock(gScreenMu);
  gScreen.end();
}

void handleSignal(int sig);

// Every handler blocks the signals that change the terminal's owner while it runs, so none of
// them interrupts another in the middle of a change.
struct sigaction handlerAction(bool fatal) {
  struct sigaction sa {};
  sa.sa_handler = handleSignal;
  ScreenOwner::ownerSignals(&sa.sa_mask);
  // A fatal signal is handled once: the handler re-raises it with the default action.
  sa.sa_flags = fatal ? SA_RESETHAND : SA_RESTART;
  return sa;
}

void handleSignal(int sig) {
  int saved = errno;
  switch (sig) {
  case SIGWINCH:
    wake('w');
    break;
  case SIGTSTP: {
    // Give the shell its terminal back, then stop for real with the default action.
    gScreen.stopping();
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGTSTP);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    // Continued (or never stopped: an orphaned process group ignores the stop).
    gScreen.resumed();
    wake('c');
    struct sigaction sa = handlerAction(false);
    ::sigaction(SIGTSTP, &sa, nullptr);
    break;
  }
  case SIGCONT:
    gScreen.continued();
    wake('c');
    break;
  default:
    // A crash or a request to end: restore the terminal, then die of the same signal.
    gScreen.end();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    break;
  }
  errno = saved;
}

void installHandlers() {
  for (size_t i = 0; i < std::size(kHandledSignals); ++i) {
    bool fatal = std::find(std::begin(kFatalSignals), std::end(kFatalSignals),
                           kHandledSignals[i]) != std::end(kFatalSignals);
    struct sigaction sa = handlerAction(fatal);
    ::sigaction(kHandledSignals[i], &sa, &gOldActions[i]);
  }
}

void restoreHandlers() {
  for (size_t i = 0; i < std::size(kHandledSignals); ++i)
    ::sigaction(kHandledSignals[i], &gOldActions[i], nullptr);
}

// Messages from background threads, and the count of those threads, shared with them beyond
// the program's end.
struct Inbox {
  std::mutex mu;
  std::deque<Msg> msgs;
  bool stopped = false;
  int running = 0; // commands started and not yet ended
  std::condition_variable ended;
  // Canceled when the program ends: commands that wait (a tick, a request) stop.
  base::Context ctx = base::withCancel(base::Context::background());
  int wakeFd = -1; // write end of the wake pipe; closed by the last owner
  ~Inbox() {
    if (wakeFd >= 0)
      ::close(wakeFd);
  }
  void post(Msg m) {
    std::lock_guard lock(mu);
    if (stopped)
      return;
    msgs.push_back(std::move(m));
    char c = 'm';
    rawWrite(wakeFd, &c, 1);
  }
};

// Ctrl+Z typed: the program stops as the terminal's own stop key would stop it.
struct StopMsg {};

// The program whose command the calling thread runs (see commandContext).
thread_local std::optional<base::Context> tProgramContext;

WindowSizeMsg querySize(int fd, WindowSizeMsg fallback) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  return fallback;
}

// How long the program's end waits for the commands it started: a tick ends at once, and
// a request that honours commandContext() soon after.
constexpr std::chrono::seconds kCommandsEndWithin{2};

// When the bytes of the input came, as far as the program can tell: at each look, the count of
// the bytes that had come by then. A byte past that count came after the look, however late
// the loop reads it.
class InputArrivals {
public:
  explicit InputArrivals(int fd) : fd_(fd) {}

  // Looks at the input now; `at` is read before the look.
  void look(base::Clock::time_point at) {
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) {
      known_ = false;
      return;
    }
    const uint64_t total = read_ + static_cast<uint64_t>(waiting);
    if (!looks_.empty() && looks_.back().total == total)
      looks_.back().at = at;
    else
      looks_.push_back({total, at});
    // Forgetting the oldest look only makes a key look older than it is.
    if (looks_.size() > 4096)
      looks_.pop_front();
  }
  void read(size_t n) { read_ += n; }
  // The last look that did not find the byte at `offset` yet: it came after that. Nothing when
  // the input cannot be looked at; the zero time when every look found it there.
  std::optional<base::Clock::time_point> cameAfter(uint64_t offset) {
    if (!known_)
      return std::nullopt;
    while (looks_.size() >= 2 && looks_[1].total <= offset)
      looks_.pop_front();
    if (!looks_.empty() && looks_.front().total <= offset)
      return looks_.front().at;
    return base::Clock::time_point{};
  }

private:
  struct Look {
    uint64_t total;
    base::Clock::time_point at;
  };
  int fd_;
  uint64_t read_ = 0;
  bool known_ = true;
  std::deque<Look> looks_;
};

} // namespace

Cmd quit() {
  return [] { return Msg(QuitMsg{}); };
}

Cmd runInForeground(std::function<Msg()> fn) {
  if (!fn)
    return {};
  return [fn = std::move(fn)] { return Msg(ForegroundMsg{fn}); };
}

Cmd batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty())
    return {};
  return [cmds = std::move(cmds)] { return Msg(BatchMsg{cmds}); };
}

base::Context commandContext() {
  return tProgramContext ? *tProgramContext : base::Context::background();
}

Cmd tick(std::chrono::nanoseconds d, std::function<Msg(base::Clock::time_point)> fn,
         std::shared_ptr<base::Clock> clock) {
  return [d, fn = std::move(fn), clock = std::move(clock)] {
    auto c = clock ? clock : base::systemClock();
    if (!c->sleepUnlessDone(d, commandContext()))
      return Msg{};
    return fn(c->now());
  };
}

namespace {

// Takes the terminal for the program: raw mode, the alternate screen, and the interruption path
// that restores it (installed here too for a program that has no installation of its own).
base::Result<void> takeTerminal(const ProgramOptions& options, int wakeWrite,
                                std::optional<interrupt::Installation>& interrupts,
                                std::optional<interrupt::Step>& restoreStep) {
  const ScreenState now = gScreen.state();
  if (now != ScreenState::shell && now != ScreenState::ended)
    return base::fail("terminal: a program is already running");
  if (::tcgetattr(options.inputFd, &gTerm.saved) != 0)
    return base::fail(std::string("could not open a new TTY: ") + std::strerror(errno));
  gTerm.raw = gTerm.saved;
  ::cfmakeraw(&gTerm.raw);
  gTerm.inFd = options.inputFd;
  gTerm.outFd = options.outputFd;
  gTerm.wakeFd = wakeWrite;
  interrupts.emplace();
  installHandlers();
  gScreen.take();
  interrupt::setSignalSafeRestore(restoreSignalSafe);
  restoreStep.emplace(interrupt::Stage::restoreTerminal, restoreForInterrupt);
  return {};
}

// Gives the terminal back as the shell had it, in the reverse order of takeTerminal.
void releaseTerminal(std::optional<interrupt::Installation>& interrupts,
                     std::optional<interrupt::Step>& restoreStep) {
  restoreStep.reset();
  interrupt::setSignalSafeRestore(nullptr);
  {
    std::lock_guard lock(gScreenMu);
    gScreen.release();
  }
  restoreHandlers();
  interrupts.reset();
  gTerm.wakeFd = -1;
}

// A descriptor of its own for reading the terminal, that never blocks. Switching the modes on a
// stop, a continue or a lent terminal discards typed bytes that were not read yet, so a read
// after the wait said "ready" could otherwise block until the next key. The program's standard
// input keeps its own flags: the shell shares them.
class KeyReader {
public:
  explicit KeyReader(int inputFd, bool terminal) : fd_(inputFd) {
    if (!terminal || ::isatty(inputFd) != 1)
      return;
    const std::string path = "/proc/self/fd/" + std::to_string(inputFd);
    int own = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own >= 0)
      fd_ = own_ = own;
  }
  ~KeyReader() {
    if (own_ >= 0)
      ::close(own_);
  }
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;
  int fd() const { return fd_; }

private:
  int fd_;
  int own_ = -1;
};

// The state of one running program and the steps of its loop.
struct ProgramLoop {
  Model& model;
  const ProgramOptions& options;
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<Inbox> inbox;
  int wakeRead;
  WindowSizeMsg size;
  Renderer renderer;
  KeyReader reader;
  KeyDecoder decoder;
  InputArrivals arrivals;
  // When the model asked for the next look at the input (a dialog's settle ending).
  std::optional<base::Clock::time_point> lookAt;
  // When the last byte of the input was read: the decoder's waits (a lone ESC, an open paste)
  // count from it, not from the last wake-up, so that results arriving faster than a wait
  // never keep it from running out.
  std::chrono::steady_clock::time_point lastByteAt{};
  std::deque<Msg> queue;
  bool quitting = false;
  bool inputOpen = true;
  char buf[4096] = {};

  ProgramLoop(Model& m, const ProgramOptions& o, std::shared_ptr<Inbox> in, int wake,
              WindowSizeMsg initial)
      : model(m), options(o), clock(o.clock ? o.clock : base::systemClock()), inbox(std::move(in)),
        wakeRead(wake), size(initial), reader(o.inputFd, o.manageTerminal), arrivals(o.inputFd) {}

  void start(Cmd cmd) {
    if (!cmd)
      return;
    {
      std::lock_guard lock(inbox->mu);
      ++inbox->running;
    }
    std::thread([inbox = inbox, cmd = std::move(cmd)]() mutable {
      tProgramContext = inbox->ctx;
      Msg m;
      try {
        m = cmd();
      } catch (const std::bad_alloc&) {
        m = CommandFailedMsg{"out of memory"};
      } catch (const std::exception& e) {
        m = CommandFailedMsg{e.what()};
      } catch (...) {
        m = CommandFailedMsg{"unknown error"};
      }
      // What the command holds goes before it counts as ended: the program's end waits for it.
      cmd = nullptr;
      tProgramContext.reset();
      if (m.has_value())
        inbox->post(std::move(m));
      m.reset();
      std::lock_guard lock(inbox->mu);
      --inbox->running;
      inbox->ended.notify_all();
    }).detach();
  }

  // Ends the commands' waits and waits a while for the commands themselves.
  void endCommands() {
    inbox->ctx.cancel();
    std::unique_lock lock(inbox->mu);
    inbox->stopped = true;
    inbox->msgs.clear();
    inbox->ended.wait_for(lock, kCommandsEndWithin, [&] { return inbox->running == 0; });
  }

  // The terminal as the shell had it while `fn` runs; ours again afterwards, even when it throws.
  Msg foreground(const ForegroundMsg& f) {
    if (!options.manageTerminal)
      return f.fn ? f.fn() : Msg{};
    {
      std::lock_guard lock(gScreenMu);
      gScreen.lend();
    }
    struct Resume {
      ~Resume() {
        std::fflush(stdout);
        std::fflush(stderr);
        std::lock_guard lock(gScreenMu);
        gScreen.takeBack();
      }
    } resume;
    return f.fn ? f.fn() : Msg{};
  }

  // Draws the view; once it is on the screen, looks at the input and tells the model when.
  void draw() {
    std::string out = renderer.frame(model.view(), size.width, size.height);
    {
      std::lock_guard lock(gScreenMu);
      if (options.manageTerminal && gScreen.state() != ScreenState::program) {
        // Not on the screen: the next frame is drawn whole.
        renderer.invalidate();
        return;
      }
      if (!out.empty())
        base::writeAll(options.outputFd, out);
    }
    const auto at = clock->monotonicNow();
    arrivals.look(at);
    if (auto next = model.shown(at); next && *next > at)
      lookAt = lookAt ? std::min(*lookAt, *next) : *next;
  }

  // Hands the queued messages to the model, or acts on the program's own, until a quit.
  void dispatchQueued() {
    while (!queue.empty() && !quitting) {
      Msg m = std::move(queue.front());
      queue.pop_front();
      if (std::any_cast<QuitMsg>(&m)) {
        quitting = true;
      } else if (std::any_cast<StopMsg>(&m)) {
        stop();
      } else if (auto* b = std::any_cast<BatchMsg>(&m)) {
        for (auto& c : b->cmds)
          start(std::move(c));
      } else if (auto* f = std::any_cast<ForegroundMsg>(&m)) {
        Msg r = foreground(*f);
        if (options.manageTerminal) {
          renderer.invalidate();
          model.screenLost();
          size = querySize(options.outputFd, size);
          queue.push_back(size);
        }
        if (r.has_value())
          queue.push_back(std::move(r));
      } else {
        start(model.update(m));
      }
    }
  }

  // Raw mode turns off the terminal's own signal keys, so the program stops itself: its whole
  // process group, as the terminal would, when it is the terminal's foreground. The SIGTSTP
  // handler gives the terminal back first and takes it again after the continue.
  void stop() {
    if (::tcgetpgrp(options.inputFd) == ::getpgrp())
      ::kill(0, SIGTSTP);
    else
      ::raise(SIGTSTP);
  }

  void queueKeys(std::vector<Key> keys) {
    const std::vector<uint64_t>& starts = decoder.starts();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (options.manageTerminal && keys[i].isCtrl('z') && !keys[i].alt) {
        queue.push_back(StopMsg{});
        continue;
      }
      queue.push_back(KeyMsg{std::move(keys[i]), arrivals.cameAfter(starts[i])});
    }
  }

  // Reads what was typed; whether a headless run's input has ended (the run ends with it).
  bool readKeys() {
    ssize_t r = ::read(reader.fd(), buf, sizeof buf);
    if (r > 0) {
      lastByteAt = std::chrono::steady_clock::now();
      arrivals.read(static_cast<size_t>(r));
      queueKeys(decoder.feed(std::string_view(buf, static_cast<size_t>(r))));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      inputOpen = false;
      queueKeys(decoder.flush());
      return !options.manageTerminal;
    }
    return false;
  }

  // Takes the wake-ups: a changed window size ('w'), a screen to draw anew ('c'), and the
  // messages of background commands ('m'), which the inbox holds.
  void readWakeups() {
    ssize_t r;
    while ((r = ::read(wakeRead, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < r; ++i) {
        if (buf[i] == 'w' || buf[i] == 'c') {
          if (buf[i] == 'c') {
            renderer.invalidate();
            // Stopped and continued: the shell had the screen meanwhile.
            model.screenLost();
          }
          WindowSizeMsg now = querySize(options.outputFd, size);
          if (now.width != size.width || now.height != size.height)
            renderer.invalidate();
          size = now;
          queue.push_back(size);
        }
      }
    }
    std::lock_guard lock(inbox->mu);
    while (!inbox->msgs.empty()) {
      queue.push_back(std::move(inbox->msgs.front()));
      inbox->msgs.pop_front();
    }
  }

  // How long the decoder's wait lasts: the Esc delay, or the quiet after which a paste (or a
  // paste's start marker cut short) counts as stalled; nothing when it only waits for bytes.
  std::optional<std::chrono::milliseconds> decoderBound() const {
    switch (decoder.waiting()) {
    case KeyDecoder::Wait::escape:
      return options.escDelay;
    case KeyDecoder::Wait::stall:
      return options.pasteQuiet;
    case KeyDecoder::Wait::none:
      break;
    }
    return std::nullopt;
  }

  // How long the wait for input may last: until the decoder's wait runs out, or the model's
  // next look.
  int waitTimeout() {
    int timeout = -1;
    if (auto bound = decoderBound()) {
      auto left = *bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - lastByteAt);
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    if (lookAt) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*lookAt - clock->monotonicNow());
      int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
  }

  // Waits for keys or wake-ups and queues what came; false when the wait failed.
  bool awaitRound() {
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {reader.fd(), POLLIN, 0}};
    int nfds = inputOpen ? 2 : 1;
    int n = ::poll(fds, static_cast<nfds_t>(nfds), waitTimeout());
    bool inputEnded = false; // a headless run ends with its input
    if (n < 0)
      return errno == EINTR;
    // The look the model asked for, before any key it may see is read.
    if (lookAt) {
      if (const auto now = clock->monotonicNow(); now >= *lookAt) {
        lookAt.reset();
        arrivals.look(now);
      }
    }
    // Keys first: they were typed at the screen drawn last, before the model changed by the
    // messages that came with them, so a dialog a message opens never takes a key that was
    // pressed before it was on screen.
    if (n > 0 && inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      inputEnded = readKeys();
    // A paste's end marker ends it; a long silence only shows what came of it so far.
    if (auto bound = decoderBound();
        bound && inputOpen && std::chrono::steady_clock::now() - lastByteAt >= *bound)
      queueKeys(decoder.expire());
    if (n > 0 && (fds[0].revents & POLLIN))
      readWakeups();
    if (inputEnded)
      queue.push_back(QuitMsg{});
    return true;
  }

  void run() {
    arrivals.look(clock->monotonicNow());
    queue.push_back(size);
    start(model.init());
    while (!quitting) {
      dispatchQueued();
      if (quitting)
        break;
      draw();
      if (!awaitRound())
        break;
    }
    draw(); // the last view (a quitting model usually draws nothing)
    endCommands();
  }
};

} // namespace

base::Result<void> runProgram(Model& model, const ProgramOptions& options) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
    return base::fail(std::string("terminal: pipe: ") + std::strerror(errno));
  auto inbox = std::make_shared<Inbox>();
  inbox->wakeFd = pipeFds[1];
  const int wakeRead = pipeFds[0];

  WindowSizeMsg size = options.size;
  std::optional<interrupt::Installation> interrupts;
  std::optional<interrupt::Step> restoreStep;
  if (options.manageTerminal) {
    if (auto taken = takeTerminal(options, pipeFds[1], interrupts, restoreStep); !taken) {
      ::close(wakeRead);
      return taken;
    }
    size = querySize(options.outputFd, options.size);
  }

  ProgramLoop(model, options, inbox, wakeRead, size).run();

  if (options.manageTerminal)
    releaseTerminal(interrupts, restoreStep);
  ::close(wakeRead);
  return {};
}

} // namespace platform::terminal
