#include "platform/fswatch.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"

namespace platform {
namespace {

const base::Error& errTooManyFiles() {
  static const base::Error e = base::Error::sentinel("too many open files");
  return e;
}

class InotifyWatcher final : public FsWatcher {
public:
  InotifyWatcher(int fd, int wake) : fd_(fd), wake_(wake) {}
  ~InotifyWatcher() override {
    ::close(fd_);
    ::close(wake_);
  }

  base::Result<void> add(std::string_view dir) override {
    const std::string d(dir);
    int wd = inotify_add_watch(fd_, d.c_str(),
                               IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                   IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_ONLYDIR);
    if (wd < 0) {
      const int e = errno;
      base::Error err = base::pathError("inotify_add_watch", d, e);
      if (e == EMFILE || e == ENFILE)
        err = base::Error(err.message(), errTooManyFiles());
      return base::fail(err);
    }
    std::lock_guard lk(mu_);
    dirs_[wd] = d;
    return {};
  }

  FsWaitResult wait(std::chrono::milliseconds timeout) override {
    FsWaitResult out;
    if (closed_.load()) {
      out.closed = true;
      return out;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ms = static_cast<int>(std::max<long long>(0, timeout.count()));
    int n = ::poll(fds, 2, ms);
    if (closed_.load()) {
      out.closed = true;
      return out;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    if (n <= 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)))
      return out;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      out.closed = true;
      return out;
    }
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t len = ::read(fd_, buf, sizeof buf);
    if (len <= 0)
      return out;
    std::lock_guard lk(mu_);
    for (char* p = buf; p < buf + len;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        out.overflowed = true;
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        dirs_.erase(ev->wd);
        if (dirs_.empty())
          out.closed = true; // every watched directory went away
        continue;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end() || ev->len == 0)
        continue;
      FsEvent fe;
      fe.path = it->second + "/" + std::string(ev->name);
      if (ev->mask & (IN_CREATE | IN_MOVED_TO))
        fe.ops |= FsCreate;
      if (ev->mask & IN_MODIFY)
        fe.ops |= FsWrite;
      if (ev->mask & IN_CLOSE_WRITE)
        fe.ops |= FsCloseWrite;
      if (ev->mask & IN_DELETE)
        fe.ops |= FsRemove;
      if (ev->mask & IN_MOVED_FROM)
        fe.ops |= FsRename;
      if (ev->mask & IN_ATTRIB)
        fe.ops |= FsChmod;
      out.events.push_back(std::move(fe));
    }
    return out;
  }

  void close() override {
    if (closed_.exchange(true))
      return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void wake() override {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<int, std::string> dirs_;
};

} // namespace

base::Result<std::unique_ptr<FsWatcher>> newFsWatcher() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0)
    return base::fail(base::Error("inotify_init1: " + base::errnoText(errno)));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return base::fail(base::Error("eventfd: " + base::errnoText(e)));
  }
  return std::unique_ptr<FsWatcher>(new InotifyWatcher(fd, wake));
}

bool isFatalWatchAddError(const base::Error& err) {
  return base::is(err, errTooManyFiles()) ||
         base::toLower(err.message()).find("too many open files") != std::string::npos;
}

} // namespace platform
