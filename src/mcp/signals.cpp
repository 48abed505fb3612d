#include "mcp/signals.h"

#include <signal.h>

namespace mcp {

struct StopSignals::Saved {
  struct sigaction oldPipe {};
};

StopSignals::StopSignals(bool enabled) : enabled_(enabled) {
  if (!enabled_)
    return;
  installation_.emplace();
  if (!installation_->ok())
    return;
  // Serving ends on a signal and the server returns as usual: no clean-up bound.
  takeover_.emplace(false);
  saved_ = std::make_unique<Saved>();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, &saved_->oldPipe);
  fd_ = takeover_->fd();
}

StopSignals::~StopSignals() {
  if (takeover_)
    takeover_->consume();
  takeover_.reset();
  installation_.reset();
  if (saved_)
    sigaction(SIGPIPE, &saved_->oldPipe, nullptr);
}

} // namespace mcp
