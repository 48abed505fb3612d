/*
 * Watches single directories through inotify and keeps each watch as a node holding its parent's
 * watch and its own name, so an event's path is rebuilt from that chain when it arrives instead of
 * being stored whole. add, remove and removeBelow edit the node tree under mu_, and wait reads the
 * events under the same lock. wait polls the inotify descriptor together with an eventfd, and
 * close and wake write to that eventfd to end a blocked poll. closed_ is atomic so that close
 * never takes the mutex.
 */
#include "platform/fswatch.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace platform {
namespace {

// add wraps EMFILE and ENFILE failures around this sentinel so that isFatalWatchAddError can
// recognise them by identity.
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
    // inotify returns the existing descriptor for an inode that is already watched, which is why
    // the node is detached below before it is placed again. IN_ONLYDIR makes a path that is not a
    // directory fail.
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
    // The same directory (one inode, one watch) may come back under another path: it moved.
    detach(wd);
    Node& node = nodes_[wd];
    const size_t slash = d.rfind('/');
    // A directory whose parent is not watched, or one directly under "/", becomes a root that
    // keeps its whole path as its name. For example, "/a" (slash at 0) is a root named "/a", while
    // "/a/b" with "/a" watched gets parent wd(/a) and name "b".
    const int parent = slash == std::string::npos || slash == 0 ? -1 : find(d.substr(0, slash));
    if (parent < 0) {
      node.parent = -1;
      node.name = d;
      return {};
    }
    node.parent = parent;
    node.name = d.substr(slash + 1);
    // Another watch held this name: that directory left it, moved out of the tree or elsewhere
    // in it. Its watches end, with every one below it: a directory moved out would otherwise
    // keep them for the session, and one moved within the tree is watched again, with what it
    // holds, when the walk meets it under its new name.
    auto [it, fresh] = nodes_[parent].children.try_emplace(node.name, wd);
    if (!fresh && it->second != wd) {
      const int displaced = std::exchange(it->second, wd);
      nodes_[displaced].parent = kDetached;
      drop(displaced, true);
    }
    return {};
  }

  void remove(std::string_view dir) override {
    std::lock_guard lk(mu_);
    const int wd = find(dir);
    if (wd < 0)
      return;
    detach(wd);
    drop(wd, true);
  }

  void removeBelow(std::string_view dir) override {
    std::lock_guard lk(mu_);
    const int wd = find(dir);
    if (wd >= 0)
      drop(wd, false);
  }

  FsWaitResult wait(std::chrono::milliseconds timeout) override {
    FsWaitResult out;
    if (closed_.load()) {
      out.closed = true;
      return out;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // A negative timeout is clamped to 0, because poll treats a negative value as waiting forever.
    const int ms = static_cast<int>(std::max<long long>(0, timeout.count()));
    int n = ::poll(fds, 2, ms);
    // This is checked again after poll, because close() ends the poll through the eventfd.
    if (closed_.load()) {
      out.closed = true;
      return out;
    }
    if (fds[1].revents & POLLIN) {
      // Reading the eventfd resets its counter, so the next wait blocks again instead of returning
      // at once.
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    if (n <= 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)))
      return out;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      out.closed = true;
      return out;
    }
    // The buffer is aligned so that event headers can be read in place. Each record is a header
    // followed by ev->len bytes of name, and p advances by both.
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
      // The kernel dropped the watch, for example because the directory was deleted. Its children
      // are marked detached so that pathOf discards their later events. Watches removed through
      // drop() are already gone from nodes_, so they are skipped here.
      if (ev->mask & IN_IGNORED) {
        if (nodes_.contains(ev->wd)) {
          detach(ev->wd);
          for (const auto& [name, child] : nodes_[ev->wd].children)
            nodes_[child].parent = kDetached;
          nodes_.erase(ev->wd);
          if (nodes_.empty())
            out.closed = true; // every watched directory went away
        }
        continue;
      }
      // An event with no name concerns the watched directory itself, not one of its entries.
      if (ev->len == 0)
        continue;
      const std::optional<std::string> dir = pathOf(ev->wd);
      if (!dir)
        continue;
      FsEvent fe;
      fe.path = *dir + "/" + std::string(ev->name);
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
  // A watched directory: its parent's watch and its name there, or (parent -1) its whole path.
  // A detached one lost its place (another directory took its name) until it is added again.
  static constexpr int kDetached = -2;
  struct Node {
    int parent = -1;
    std::string name;
    std::map<std::string, int, std::less<>> children;
  };

  // The watch of the directory at `path`, or -1.
  int find(std::string_view path) const {
    for (const auto& [wd, node] : nodes_) {
      // Only roots can start a match. The '/' check on the remainder stops root "/a" from matching
      // "/ab". For "/a/b/c" under root "/a", the walk looks up "b" and then "c" among the
      // children.
      if (node.parent != -1 || !path.starts_with(node.name))
        continue;
      std::string_view rest = path.substr(node.name.size());
      if (!rest.empty() && rest.front() != '/')
        continue;
      int at = wd;
      while (at >= 0 && !rest.empty()) {
        rest.remove_prefix(1);
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        const auto& children = nodes_.at(at).children;
        const auto it = children.find(name);
        at = it == children.end() ? -1 : it->second;
      }
      if (at >= 0)
        return at;
    }
    return -1;
  }

  std::optional<std::string> pathOf(int wd) const {
    std::vector<const Node*> chain;
    for (int at = wd;;) {
      const auto it = nodes_.find(at);
      // A walk longer than the number of nodes can only be going round a cycle, so it ends with no
      // path.
      if (it == nodes_.end() || it->second.parent == kDetached || chain.size() > nodes_.size())
        return std::nullopt;
      chain.push_back(&it->second);
      if (it->second.parent == -1)
        break;
      at = it->second.parent;
    }
    std::string path = chain.back()->name;
    // The chain was collected leaf first, so names are appended from the root downward.
    for (size_t i = chain.size() - 1; i-- > 0;)
      path += "/" + chain[i]->name;
    return path;
  }

  // Takes the watch out of its parent's names.
  void detach(int wd) {
    const auto it = nodes_.find(wd);
    // Roots and detached nodes have no entry in a parent. An entry that another watch has since
    // taken is left alone.
    if (it == nodes_.end() || it->second.parent < 0)
      return;
    auto& siblings = nodes_[it->second.parent].children;
    const auto at = siblings.find(it->second.name);
    if (at != siblings.end() && at->second == wd)
      siblings.erase(at);
  }

  // Removes the watches below `wd`, and `wd` itself when `itself`.
  void drop(int wd, bool itself) {
    std::map<std::string, int, std::less<>> children;
    // The children are moved out before recursing, so the node keeps no names that point to erased
    // watches.
    children.swap(nodes_[wd].children);
    for (const auto& [name, child] : children)
      drop(child, true);
    if (itself) {
      // This queues an IN_IGNORED event, which wait skips because the node is already erased.
      inotify_rm_watch(fd_, wd);
      nodes_.erase(wd);
    }
  }

  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::map<int, Node> nodes_;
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
  // The text check also catches errors that carry the message without the sentinel as their cause.
  return base::is(err, errTooManyFiles()) ||
         base::toLower(err.message()).find("too many open files") != std::string::npos;
}

} // namespace platform
