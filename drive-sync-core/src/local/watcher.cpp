#include "local/watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chunking/unique_fd.hpp"
#include "files/list_dir.hpp"
#include "local/watch_event.hpp"

namespace zimbrel::core::local {
namespace {

using common::UniqueFd;

// No access events: reading a file must cause no scan.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

WatchEventKind kind_of(std::uint32_t mask) {
  if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) return WatchEventKind::Access;
  if (mask & IN_CREATE) return WatchEventKind::Create;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return WatchEventKind::Modify;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return WatchEventKind::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return WatchEventKind::Rename;
  return WatchEventKind::Other;
}

}  // namespace

struct Watcher::Impl {
  Impl(std::filesystem::path root_path, UniqueFd ino, UniqueFd stop_fd,
       common::Receiver<std::filesystem::path> rx, WatchCallbackState cb)
      : root(std::move(root_path)),
        inotify(std::move(ino)),
        wake(std::move(stop_fd)),
        receiver(std::move(rx)),
        rescan(cb.rescan),
        callback(std::move(cb)) {}

  // Watches `top` and every folder below it that is not a link and not the internal folder.
  // A folder that vanished or became something else meanwhile is passed over; any other
  // failure (ENOSPC: out of watches) is returned after what could be watched.
  Result<void> watch_tree(const std::filesystem::path& top);
  // Forgets the watches of `top` and below (a folder moved away or deleted).
  void unwatch_tree(const std::filesystem::path& top);
  void read_events();
  void handle_raw(const inotify_event& ev);

  // Constant after construction.
  const std::filesystem::path root;
  UniqueFd inotify;
  UniqueFd wake;  // an eventfd that stop() writes
  common::Receiver<std::filesystem::path> receiver;
  std::shared_ptr<std::atomic<bool>> rescan;
  // Touched by the watcher thread only, once it runs; released by stop() after the join.
  std::optional<WatchCallbackState> callback;
  std::unordered_map<int, std::filesystem::path> folders;  // watch descriptor -> folder
  int root_wd = -1;
  std::thread thread;
};

Result<void> Watcher::Impl::watch_tree(const std::filesystem::path& top) {
  std::vector<std::filesystem::path> pending{top};
  while (!pending.empty()) {
    const std::filesystem::path dir = std::move(pending.back());
    pending.pop_back();
    if (lies_within(dir, callback->internal_dir)) continue;
    // The root itself may be a link the user chose; below it nothing is followed.
    const std::uint32_t mask = dir == root ? kMask & ~IN_DONT_FOLLOW : kMask;
    const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), mask);
    if (wd < 0) {
      // ENOTDIR: a link or a file now stands there (IN_ONLYDIR | IN_DONT_FOLLOW).
      if (dir != root && (errno == ENOENT || errno == ENOTDIR)) continue;
      return fail(CoreError::io_errno(errno));
    }
    // A folder moved within the tree keeps its watch descriptor: it takes the new path.
    folders[wd] = dir;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    auto entries = files::list_dir(fd.get());
    if (!entries) continue;
    for (const auto& e : *entries) {
      bool is_dir = e.type == DT_DIR;
      if (e.type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (is_dir) pending.push_back(dir / e.name);
    }
  }
  return {};
}

void Watcher::Impl::unwatch_tree(const std::filesystem::path& top) {
  for (auto it = folders.begin(); it != folders.end();) {
    if (it->first != root_wd && lies_within(it->second, top)) {
      (void)::inotify_rm_watch(inotify.get(), it->first);
      it = folders.erase(it);
    } else {
      ++it;
    }
  }
}

void Watcher::Impl::handle_raw(const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    handle_event(*callback, WatchEvent{.needs_rescan = true});
    return;
  }
  if (ev.mask & IN_IGNORED) {
    folders.erase(ev.wd);
    return;
  }
  const auto it = folders.find(ev.wd);
  if (it == folders.end()) return;  // a watch already forgotten
  const bool self = ev.len == 0 || ev.name[0] == '\0';
  if (self && ev.wd != root_wd) return;  // reported by the parent's event as well
  const std::filesystem::path path = self ? it->second : it->second / ev.name;
  if (!self && (ev.mask & IN_ISDIR)) {
    if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) unwatch_tree(path);
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      auto watched = watch_tree(path);
      if (!watched) handle_event(*callback, std::unexpected(std::move(watched.error())));
    }
  }
  handle_event(*callback, WatchEvent{.kind = kind_of(ev.mask), .paths = {path}});
}

void Watcher::Impl::read_events() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{.fd = inotify.get(), .events = POLLIN}, {.fd = wake.get(), .events = POLLIN}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      handle_event(*callback, fail(CoreError::io_errno(errno)));
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
      handle_event(*callback, fail(CoreError::io_errno(EIO)));
      return;
    }
    const ssize_t n = ::read(inotify.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Reading cannot go on: lost events from here, so the flag stays set for the next drain.
      handle_event(*callback, fail(CoreError::io_errno(errno)));
      return;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      handle_raw(*ev);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Impl* self = impl_.get();
  impl_->thread = std::thread([self] {
    ::pthread_setname_np(::pthread_self(), "zimbrel-watch");
    self->read_events();
  });
}

Watcher::~Watcher() { stop(); }

common::Receiver<std::filesystem::path>& Watcher::paths() { return impl_->receiver; }

std::atomic<bool>& Watcher::rescan_flag() { return *impl_->rescan; }

void Watcher::stop() {
  if (!impl_->thread.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(impl_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
  // Only now, with the thread gone: the sender goes (the channel ends) and the descriptors close.
  impl_->callback.reset();
  impl_->inotify.reset();
  impl_->wake.reset();
}

std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root) {
  UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ino) return nullptr;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return nullptr;
  auto [tx, rx] = common::make_channel<std::filesystem::path>(kPathChannelCapacity);
  WatchCallbackState callback{.internal_dir = root / ".zimbrel",
                              .rescan = std::make_shared<std::atomic<bool>>(false),
                              .paths = std::move(tx)};
  auto impl = std::make_unique<Watcher::Impl>(root, std::move(ino), std::move(wake), std::move(rx),
                                              std::move(callback));
  auto watched = impl->watch_tree(root);
  if (!watched) return nullptr;
  for (const auto& [wd, path] : impl->folders) {
    if (path == root) impl->root_wd = wd;
  }
  return std::make_unique<Watcher>(std::move(impl));
}

}  // namespace zimbrel::core::local
