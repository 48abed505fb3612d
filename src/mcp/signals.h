#pragma once
// Stop signals for a serving transport: while a StopSignals lives, SIGINT and SIGTERM make
// fd() readable and SIGPIPE is ignored (a reader that went away shows as a failed write); the
// previous dispositions come back when it goes.
#include <memory>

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
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

} // namespace mcp
