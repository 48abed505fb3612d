#pragma once
// Small helpers the runtime's file walks share.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base/error.h"

namespace cmd {

// "<op> <path>: <system reason>", the reason in lower case as the system's own errors read.
base::Error runtimeOSError(std::string_view op, const std::filesystem::path& p, int err);
// A path as the command named it, with forward slashes, for messages.
std::string slashPath(std::string_view rel);
// The entry names of a folder in byte order.
std::vector<std::string> sortedEntryNames(const std::filesystem::path& dir, std::error_code& ec);
// `rel` ("/" separated, relative to `root`) when it is no folder, else every file and link
// below it, never following a link; at most `bound` paths.
std::vector<std::string> pathsAt(const std::filesystem::path& root, const std::string& rel,
                                 size_t bound);

// An open descriptor, closed when this goes.
class uniqueFd {
public:
  explicit uniqueFd(int fd = -1) : fd_(fd) {}
  ~uniqueFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  uniqueFd(uniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  uniqueFd& operator=(uniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

} // namespace cmd
