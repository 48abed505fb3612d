#include "mcp/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace mcp {

namespace {

// One pipe for the whole process, made on first use and never closed, so the signal handler
// can never write to a descriptor that is being closed or reused.
int g_signalPipe[2] = {-1, -1};

bool signalPipe() {
  static const bool ok = ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
  return ok;
}

void drainSignalPipe() {
  char buf[64];
  while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
  }
}

extern "C" void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

} // namespace

struct StopSignals::Saved {
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  struct sigaction oldPipe {};
};

StopSignals::StopSignals(bool enabled) : enabled_(enabled) {
  if (!enabled_ || !signalPipe())
    return;
  drainSignalPipe();
  saved_ = std::make_unique<Saved>();
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &saved_->oldInt);
  sigaction(SIGTERM, &sa, &saved_->oldTerm);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &saved_->oldPipe);
  fd_ = g_signalPipe[0];
}

StopSignals::~StopSignals() {
  if (!saved_)
    return;
  sigaction(SIGINT, &saved_->oldInt, nullptr);
  sigaction(SIGTERM, &saved_->oldTerm, nullptr);
  sigaction(SIGPIPE, &saved_->oldPipe, nullptr);
}

} // namespace mcp
