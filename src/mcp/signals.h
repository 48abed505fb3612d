#pragma once
// Stop signals for a serving transport: while a StopSignals lives, SIGINT, SIGTERM and SIGHUP
// make fd() readable instead of ending the process (the server stops serving and returns
// normally), and SIGPIPE is ignored (a reader that went away shows as a failed write); the
// previous dispositions come back when it goes.
#include <memory>
#include <optional>

#include "platform/interrupt.h"

namespace mcp {

class StopSignals {
public:
  explicit StopSignals(bool enabled);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable once a signal arrived; -1 when disabled or when no pipe could be made.
  int fd() const { return fd_; }
  bool ok() const { return !enabled_ || fd_ >= 0; }

private:
  bool enabled_;
  int fd_ = -1;
  std::optional<platform::interrupt::Installation> installation_;
  std::optional<platform::interrupt::Takeover> takeover_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

} // namespace mcp
