#include "local/watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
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

int system_add_watch(int fd, const char* path, std::uint32_t mask) {
  const int wd = ::inotify_add_watch(fd, path, mask);
  return wd >= 0 ? wd : -errno;
}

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
  Impl(std::filesystem::path root_path, UniqueFd ino, UniqueFd wake_fd,
       common::Receiver<std::filesystem::path> rx, WatchCallbackState cb, AddWatch add)
      : root(std::move(root_path)),
        add_watch(add ? std::move(add) : AddWatch(system_add_watch)),
        inotify(std::move(ino)),
        wake(std::move(wake_fd)),
        receiver(std::move(rx)),
        rescan(cb.rescan),
        callback(std::move(cb)) {}

  // Watches `top` and every folder below it that is not a link and not the internal folder.
  // A folder that vanished or became something else meanwhile is passed over. A folder whose
  // watch is refused (ENOSPC: the per-user limit) is noted as unwatched, with everything below
  // it, and the walk goes on with the others: the watches added stay. Whether `top` is watched.
  bool watch_tree(const std::filesystem::path& top);
  // Forgets the watches of `top` and below (a folder moved away or deleted).
  void unwatch_tree(const std::filesystem::path& top);
  // Tries the unwatched folders again; each one watched now is reported as changed.
  void retry_unwatched();
  void note_unwatched(const std::filesystem::path& dir, int err);
  void forget_unwatched(const std::filesystem::path& dir);
  bool any_unwatched() const;
  void read_events();
  // Whether the eventfd asked the thread to stop; a wake without a stop asks for a retry.
  bool take_wake();
  void handle_raw(const inotify_event& ev);

  // Constant after construction.
  const std::filesystem::path root;
  const AddWatch add_watch;
  UniqueFd inotify;
  UniqueFd wake;  // an eventfd that stop() and retry_unwatched() write
  common::Receiver<std::filesystem::path> receiver;
  std::shared_ptr<std::atomic<bool>> rescan;
  std::atomic<bool> stopping{false};
  // Touched by the watcher thread only, once it runs; released by stop() after the join.
  std::optional<WatchCallbackState> callback;
  std::unordered_map<int, std::filesystem::path> folders;  // watch descriptor -> folder
  int root_wd = -1;
  bool freed = false;  // a watch went: the unwatched folders may get one now
  std::thread thread;

  // Written by the watcher thread, read by any.
  mutable std::mutex unwatched_mu;
  std::map<std::filesystem::path, int> unwatched;  // folder -> errno of its refusal; guarded
};

void Watcher::Impl::note_unwatched(const std::filesystem::path& dir, int err) {
  std::lock_guard lock(unwatched_mu);
  unwatched[dir] = err;
}

void Watcher::Impl::forget_unwatched(const std::filesystem::path& dir) {
  std::lock_guard lock(unwatched_mu);
  unwatched.erase(dir);
}

bool Watcher::Impl::any_unwatched() const {
  std::lock_guard lock(unwatched_mu);
  return !unwatched.empty();
}

bool Watcher::Impl::watch_tree(const std::filesystem::path& top) {
  bool top_watched = false;
  std::vector<std::filesystem::path> pending{top};
  while (!pending.empty()) {
    const std::filesystem::path dir = std::move(pending.back());
    pending.pop_back();
    if (lies_within(dir, callback->internal_dir)) continue;
    // The root itself may be a link the user chose; below it nothing is followed.
    const std::uint32_t mask = dir == root ? kMask & ~IN_DONT_FOLLOW : kMask;
    const int wd = add_watch(inotify.get(), dir.c_str(), mask);
    if (wd < 0) {
      // ENOTDIR: a link or a file now stands there (IN_ONLYDIR | IN_DONT_FOLLOW).
      if (dir != root && (wd == -ENOENT || wd == -ENOTDIR)) {
        forget_unwatched(dir);
      } else {
        note_unwatched(dir, -wd);
      }
      continue;
    }
    forget_unwatched(dir);
    // A folder moved within the tree keeps its watch descriptor: it takes the new path.
    folders[wd] = dir;
    if (dir == root) root_wd = wd;
    if (dir == top) top_watched = true;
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
  return top_watched;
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
  std::lock_guard lock(unwatched_mu);
  std::erase_if(unwatched, [&](const auto& entry) { return lies_within(entry.first, top); });
  freed = true;
}

void Watcher::Impl::retry_unwatched() {
  std::vector<std::filesystem::path> tops;
  {
    std::lock_guard lock(unwatched_mu);
    for (const auto& [dir, err] : unwatched) tops.push_back(dir);
  }
  for (const std::filesystem::path& top : tops) {
    if (!watch_tree(top)) continue;
    // Nothing reported what changed in it while it had no watch: a scan of it finds that, of
    // the whole root when the root was left without one.
    handle_event(
        *callback,
        WatchEvent{.kind = WatchEventKind::Other, .paths = {top}, .needs_rescan = top == root});
  }
}

void Watcher::Impl::handle_raw(const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    handle_event(*callback, WatchEvent{.needs_rescan = true});
    return;
  }
  if (ev.mask & IN_IGNORED) {
    folders.erase(ev.wd);
    freed = true;
    return;
  }
  const auto it = folders.find(ev.wd);
  if (it == folders.end()) return;  // a watch already forgotten
  const bool self = ev.len == 0 || ev.name[0] == '\0';
  if (self && ev.wd != root_wd) return;  // reported by the parent's event as well
  const std::filesystem::path path = self ? it->second : it->second / ev.name;
  if (!self && (ev.mask & IN_ISDIR)) {
    if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) unwatch_tree(path);
    // A folder refused a watch is reported all the same, and scanned.
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) (void)watch_tree(path);
  }
  handle_event(*callback, WatchEvent{.kind = kind_of(ev.mask), .paths = {path}});
}

bool Watcher::Impl::take_wake() {
  std::uint64_t count = 0;
  while (::read(wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  return stopping.load();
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
    if (fds[1].revents != 0) {
      if (take_wake()) return;
      retry_unwatched();
      continue;
    }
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
    if (std::exchange(freed, false) && any_unwatched()) retry_unwatched();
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

std::vector<std::filesystem::path> Watcher::unwatched() const {
  std::lock_guard lock(impl_->unwatched_mu);
  std::vector<std::filesystem::path> out;
  for (const auto& [dir, err] : impl_->unwatched) out.push_back(dir);
  return out;
}

bool Watcher::at_watch_limit() const {
  std::lock_guard lock(impl_->unwatched_mu);
  return std::any_of(impl_->unwatched.begin(), impl_->unwatched.end(),
                     [](const auto& entry) { return entry.second == ENOSPC; });
}

void Watcher::retry_unwatched() {
  if (!impl_->thread.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(impl_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Watcher::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->stopping.store(true);
  const std::uint64_t one = 1;
  while (::write(impl_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
  // Only now, with the thread gone: the sender goes (the channel ends) and the descriptors close.
  impl_->callback.reset();
  impl_->inotify.reset();
  impl_->wake.reset();
}

std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root, AddWatch add_watch) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ino) return nullptr;
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return nullptr;
  auto [tx, rx] = common::make_channel<std::filesystem::path>(kPathChannelCapacity);
  WatchCallbackState callback{.internal_dir = root / ".zimbrel",
                              .rescan = std::make_shared<std::atomic<bool>>(false),
                              .paths = std::move(tx)};
  auto impl = std::make_unique<Watcher::Impl>(root, std::move(ino), std::move(wake), std::move(rx),
                                              std::move(callback), std::move(add_watch));
  // Folders left without a watch are the run loop's to scan until they get one.
  (void)impl->watch_tree(root);
  return std::make_unique<Watcher>(std::move(impl));
}

}  // namespace zimbrel::core::local
