#include "platform/terminal/screen_owner.h"

#include <cerrno>
#include <ctime>

#include <pthread.h>

namespace platform::terminal {
namespace {

constexpr int kChanging = static_cast<int>(ScreenState::changing);

// Keeps the owner's signals off this thread while a change is made; async-signal-safe.
class BlockOwnerSignals {
public:
  BlockOwnerSignals() {
    sigset_t set;
    ScreenOwner::ownerSignals(&set);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockOwnerSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockOwnerSignals(const BlockOwnerSignals&) = delete;
  BlockOwnerSignals& operator=(const BlockOwnerSignals&) = delete;

private:
  sigset_t old_;
};

void pauseBriefly() {
  timespec t{0, 1'000'000};
  int saved = errno;
  ::nanosleep(&t, nullptr);
  errno = saved;
}

} // namespace

void ScreenOwner::ownerSignals(sigset_t* set) {
  sigemptyset(set);
  for (int s : {SIGTSTP, SIGCONT, SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGQUIT})
    sigaddset(set, s);
}

int ScreenOwner::settledState() const {
  // A change is a write to the terminal and a mode switch, made by another thread (see the
  // header); a crash in the middle of one is the only way it never ends, so a crash handler
  // gives up waiting after a while.
  for (int waited = 0;; ++waited) {
    int s = state_.load();
    if (s != kChanging || waited >= 500)
      return s;
    pauseBriefly();
  }
}

bool ScreenOwner::change(ScreenState from, ScreenState to, void (*effect)()) {
  BlockOwnerSignals blocked;
  for (;;) {
    int s = settledState();
    if (s != static_cast<int>(from))
      return false;
    if (state_.compare_exchange_strong(s, kChanging))
      break;
  }
  if (effect)
    effect();
  state_.store(static_cast<int>(to));
  return true;
}

void ScreenOwner::giveBack(ScreenState to) {
  BlockOwnerSignals blocked;
  int s;
  for (;;) {
    s = settledState();
    if (state_.compare_exchange_strong(s, kChanging))
      break;
  }
  // Only a crash that waited in vain finds a change under way still: leave all the same.
  if (s == static_cast<int>(ScreenState::program) || s == kChanging)
    effects_.leave();
  state_.store(static_cast<int>(to));
}

bool ScreenOwner::take() {
  return change(ScreenState::shell, ScreenState::program, effects_.enter) ||
         change(ScreenState::ended, ScreenState::program, effects_.enter);
}

void ScreenOwner::release() {
  giveBack(ScreenState::shell);
}

bool ScreenOwner::lend() {
  return change(ScreenState::program, ScreenState::lent, effects_.leave);
}

void ScreenOwner::takeBack() {
  change(ScreenState::lent, ScreenState::program, effects_.enter);
}

bool ScreenOwner::stopping() {
  return change(ScreenState::program, ScreenState::stopped, effects_.leave);
}

void ScreenOwner::resumed() {
  change(ScreenState::stopped, ScreenState::program, effects_.enter);
}

void ScreenOwner::continued() {
  change(ScreenState::program, ScreenState::program, effects_.enter);
}

void ScreenOwner::end() {
  giveBack(ScreenState::ended);
}

} // namespace platform::terminal
