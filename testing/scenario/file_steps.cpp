// The steps on a connection's files, done as a user's programs do them, each told to the model
// with what the device held at its paths just before.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "failed_write.hpp"
#include "names.hpp"
#include "runner.hpp"
#include "user_write.hpp"

namespace zimbrel::scenario {
namespace {

namespace fs = std::filesystem;

// Writes `bytes` at `offset` of the file (created when `create`), cutting it at the end of
// what was written when `cut`.
bool write_at(const fs::path& path, std::string_view bytes, off_t offset, bool create, bool cut) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  const bool ok = (!cut || ::ftruncate(fd, 0) == 0) && pwrite_all(fd, bytes, offset);
  return ::close(fd) == 0 && ok;
}

// A new file with `bytes`; a sparse one gets its ends alone written, the zeros between left a
// hole.
bool write_created(const fs::path& path, std::string_view bytes, bool sparse) {
  if (!sparse || bytes.size() <= 2 * kSparseEnds) return write_at(path, bytes, 0, true, false);
  const std::size_t tail = bytes.size() - kSparseEnds;
  return write_at(path, bytes.substr(0, kSparseEnds), 0, true, false) &&
         write_at(path, bytes.substr(tail), static_cast<off_t>(tail), false, false);
}

std::string hash_of(const Tree& view, const std::string& path) {
  const auto it = view.find(path);
  return it == view.end() || it->second.folder ? std::string() : it->second.hash;
}

}  // namespace

std::string Runner::on_disk(const Connection& c, const std::string& path) const {
  // Each name as the disk spells it: the user names what they see, whichever form it has.
  std::string out;
  std::size_t from = 0;
  while (from <= path.size()) {
    const auto slash = path.find('/', from);
    const std::string name = path.substr(from, slash == std::string::npos ? slash : slash - from);
    from = slash == std::string::npos ? path.size() + 1 : slash + 1;
    const std::string here = out.empty() ? name : out + "/" + name;
    struct stat st {};
    std::string chosen = composed(name);
    if (::lstat((c.root / here).c_str(), &st) == 0) {
      chosen = name;
    } else {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(c.root / out, ec)) {
        const std::string other = e.path().filename().string();
        if (composed(other) == chosen) {
          chosen = other;
          break;
        }
      }
    }
    out = out.empty() ? chosen : out + "/" + chosen;
  }
  return out;
}

bool Runner::exists(const Connection& c, const std::string& path) const {
  struct stat st {};
  return ::lstat((c.root / on_disk(c, path)).c_str(), &st) == 0;
}

bool Runner::is_folder(const Connection& c, const std::string& path) const {
  struct stat st {};
  return ::lstat((c.root / on_disk(c, path)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Tree Runner::view(const Connection& c, const std::string& path) const {
  Tree out;
  for (auto& [p, e] : c.reader->read_at(on_disk(c, path))) out[composed(p)] = e;
  return out;
}

bool Runner::space_present(const Connection& c, const std::string& path) const {
  if (within(path, "Team folders")) {
    const auto slash = path.find('/', std::string_view("Team folders/").size());
    return is_folder(c, path.substr(0, slash));
  }
  return is_folder(c, "Mijn bestanden");
}

bool Runner::read_only(const std::string& path) const {
  for (const auto& [name, team] : teams_) {
    if (within(path, "Team folders/" + name)) return team.access != "write";
  }
  return false;
}

bool Runner::in_locked(const Connection& c, const std::string& path) const {
  const std::size_t who = static_cast<std::size_t>(&c - connections_.data());
  if (std::none_of(locked_.begin(), locked_.end(),
                   [&](const Locked& l) { return l.conn == who; })) {
    return false;
  }
  for (fs::path at = c.root / on_disk(c, path); at != c.root && at.has_relative_path();
       at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) continue;
    for (const Locked& l : locked_) {
      if (l.conn == who && l.inode == st.st_ino) return true;
    }
  }
  return false;
}

std::optional<Broken> Runner::lock(const Step& step, Connection& c, std::size_t who) {
  const fs::path full = c.root / on_disk(c, step.path);
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    skip("no folder there");
    return std::nullopt;
  }
  if (::chmod(full.c_str(), 0) != 0) {
    skip(fmt::format("chmod failed: {}", std::strerror(errno)));
    return std::nullopt;
  }
  locked_.push_back({.conn = who, .inode = st.st_ino, .mode = st.st_mode & 07777u});
  // The user asks for a sync: its full scan meets the folder at once.
  if (!homes_[static_cast<std::size_t>(c.home)]->daemon_running()) return std::nullopt;
  return command(c.home, {"sync-now"});
}

std::optional<Broken> Runner::unlock(std::size_t who) {
  // The folder the connection's last lock made unreadable, wherever it stands now.
  const auto last = std::find_if(locked_.rbegin(), locked_.rend(),
                                 [&](const Locked& l) { return l.conn == who; });
  if (last == locked_.rend()) {
    skip("nothing locked");
    return std::nullopt;
  }
  const Locked held = *last;
  locked_.erase(std::next(last).base());
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(connections_[who].root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_ino == held.inode && S_ISDIR(st.st_mode)) {
      ::chmod(it->path().c_str(), held.mode);
      return std::nullopt;
    }
  }
  skip("the folder is gone");
  return std::nullopt;
}

void Runner::unlock_all() {
  while (!locked_.empty()) {
    const std::size_t who = locked_.back().conn;
    journal_.push_back(fmt::format("     conn {} unlock (at the quiet point)", who));
    (void)unlock(who);
  }
}

std::optional<Broken> Runner::grow(const Step& step, const fs::path& full, const std::string& key,
                                   std::size_t index) {
  // The program keeps its own offset and opens the name for each piece: a download that put
  // another file there meanwhile takes the pieces still to come.
  std::string bytes = read_text(full);
  auto offset = static_cast<off_t>(bytes.size());
  model_.writing(key, step.who);
  for (std::uint64_t piece = 0; piece < step.size; ++piece) {
    if (piece > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::string more = step_bytes(step.seed + piece, 64 + (step.seed + piece) % 2048);
    const auto written = user_write(full, more, offset);
    if (!written) {
      const int error = errno;
      journal_.back() += fmt::format("  (failed at piece {}: {})", piece, std::strerror(error));
      // Refused, the write left nothing; failed halfway, whatever the file holds now.
      auto left = error == EACCES ? std::nullopt : left_by_failed_write(full);
      if (left) model_.wrote(key, content_hash(bytes), content_hash(*left), index);
      return std::nullopt;
    }
    // Not the file the last piece left: another device's version reached this one meanwhile.
    if (written->before != bytes) model_.uncertain(key);
    model_.wrote(key, content_hash(written->before), content_hash(written->after), index);
    bytes = written->after;
    offset += static_cast<off_t>(more.size());
  }
  return std::nullopt;
}

std::optional<Broken> Runner::file_step(const Step& step, std::size_t at) {
  // Writes are named by the step's place in the seed's list, as the reports print it.
  const std::size_t index = step.origin ? step.origin : at;
  const auto who = static_cast<std::size_t>(step.who) % connections_.size();
  Connection& c = connections_[who];
  if (!space_present(c, step.path)) {
    skip("its space is not on this connection");
    return std::nullopt;
  }
  if (step.op == Op::Unlock) return unlock(who);
  // What its daemon may not read, the user may not touch either (another user's folder).
  if (in_locked(c, step.path) || (!step.to.empty() && in_locked(c, step.to))) {
    skip("in a folder its daemon cannot read");
    return std::nullopt;
  }
  if (step.op == Op::Lock) return lock(step, c, who);
  const std::string path = on_disk(c, step.path);
  const fs::path full = c.root / path;
  const std::string key = composed(step.path);
  const bool placeholder = c.reader->is_placeholder(path);
  struct stat st {};
  const bool there = ::lstat(full.c_str(), &st) == 0;
  const bool file = there && S_ISREG(st.st_mode);
  const bool offline = !homes_[static_cast<std::size_t>(c.home)]->daemon_running();
  // A file this step changed while the daemon is down: only this disk holds the change.
  const auto note_offline = [&](const fs::path& at) {
    struct stat now {};
    if (!offline || ::lstat(at.c_str(), &now) != 0) return;
    if (!there || now.st_ino != st.st_ino || now.st_size != st.st_size ||
        now.st_mtim.tv_sec != st.st_mtim.tv_sec || now.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
      c.offline.changed(key);
    }
  };
  const auto forget_offline = [&](const std::string& below) { c.offline.forget(below); };
  const auto done = [&] {
    model_.near_put_back(key);
    if (!step.to.empty()) model_.near_put_back(step.to);
    model_.near_server_delete(key);
    if (!step.to.empty()) model_.near_server_delete(step.to);
    if (read_only(key) || (!step.to.empty() && read_only(composed(step.to)))) {
      model_.uncertain(key);
      if (!step.to.empty()) model_.uncertain(step.to);
    }
    return std::optional<Broken>();
  };

  switch (step.op) {
    case Op::Create: {
      if (there) {
        skip("already there");
        return std::nullopt;
      }
      if (!is_folder(c, parent_of(step.path))) {
        skip("no folder to create it in");
        return std::nullopt;
      }
      model_.compare({key}, {});
      model_.compare_exists(parent_of(key), true);
      const std::string bytes = created_bytes(step);
      // The name as the step spells it (decomposed, perhaps), as a user's program would.
      const fs::path target = c.root / on_disk(c, parent_of(step.path)) / name_of(step.path);
      if (!write_created(target, bytes, step.arg == kSparse)) {
        skip(fmt::format("cannot create: {}", std::strerror(errno)));
        return std::nullopt;
      }
      model_.created(key, content_hash(bytes), index, static_cast<int>(who));
      note_offline(target);
      return done();
    }
    case Op::Overwrite:
    case Op::Append:
    case Op::Truncate:
    case Op::Patch:
    case Op::EditorSave:
    case Op::Touch: {
      if (!file || placeholder) {
        skip(placeholder ? "a freed file" : "no file there");
        return std::nullopt;
      }
      // What a step replaces is what the disk holds when it writes: a download may land while
      // the bytes are made or an editor writes its temp file, so those come first.
      const bool whole = step.op == Op::Overwrite || step.op == Op::EditorSave;
      const std::string saved = whole ? step_bytes(step.seed, step.size) : std::string();
      const fs::path temp = full.parent_path() / (full.filename().string() + ".tmp");
      bool temp_written = true;
      if (step.op == Op::EditorSave) {
        std::error_code ec;
        fs::remove(temp, ec);
        temp_written = write_at(temp, saved, 0, true, false);
      }
      const Tree before = view(c, path);
      model_.compare({key}, before);
      std::string old_hash = hash_of(before, key);
      std::string bytes;
      bool ok = true;
      if (step.op == Op::Touch) {
        ok = ::utimensat(AT_FDCWD, full.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
        if (ok) {
          model_.touched(key, static_cast<int>(who));
          note_offline(full);
          return done();
        }
      } else if (step.op == Op::Overwrite) {
        bytes = saved;
        ok = write_at(full, bytes, 0, false, true);
      } else if (step.op == Op::EditorSave) {
        bytes = saved;
        ok = temp_written && ::rename(temp.c_str(), full.c_str()) == 0;
      } else {
        // Read and written through one descriptor: a download that lands between the two
        // would otherwise take bytes placed for the file it replaced.
        std::optional<Written> written;
        if (step.op == Op::Append) {
          written = user_write(full, step_bytes(step.seed, step.size), [](std::string_view held) {
            return static_cast<off_t>(held.size());
          });
        } else if (step.op == Op::Truncate) {
          written = user_truncate(full, step.size);
        } else {
          written = user_write(full, step_bytes(step.seed, step.size), [](std::string_view held) {
            return static_cast<off_t>(held.size() / 2);
          });
        }
        ok = written.has_value();
        if (ok) {
          const std::string held = content_hash(written->before);
          // Not the file the view showed: another device's version reached this one meanwhile.
          if (held != old_hash) model_.uncertain(key);
          old_hash = held;
          bytes = std::move(written->after);
        }
      }
      if (!ok) {
        // Half done, maybe: whatever the file holds now is what a user would have. A file gone
        // meanwhile, or one its owner may not write, took no write at all.
        const int error = errno;
        journal_.back() += fmt::format("  (failed: {})", std::strerror(error));
        auto left = error == EACCES ? std::nullopt : left_by_failed_write(full);
        if (!left) return done();
        bytes = std::move(*left);
      }
      if (whole && ok) model_.saving_whole(key, static_cast<int>(who));
      model_.writing(key, static_cast<int>(who));
      model_.wrote_by(key, old_hash, content_hash(bytes), index, static_cast<int>(who));
      note_offline(full);
      return done();
    }
    case Op::Grow: {
      if (!file || placeholder) {
        skip(placeholder ? "a freed file" : "no file there");
        return std::nullopt;
      }
      model_.compare({key}, view(c, path));
      if (auto broken = grow(step, full, key, index)) return broken;
      return done();
    }
    case Op::TouchFreed:
    case Op::ChmodWriteFreed: {
      // An empty file the pull made carries the mark, but there is nothing of it to free: bytes
      // added to it are an edit of it, not a write into a freed file.
      if (!placeholder || (step.op == Op::ChmodWriteFreed && st.st_size == 0)) {
        skip("not a freed file");
        return std::nullopt;
      }
      if (step.op == Op::TouchFreed) {
        // A time set on a freed file: nothing of its content changes.
        ::utimensat(AT_FDCWD, full.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        return done();
      }
      ::chmod(full.c_str(), 0644);
      const std::string more = step_bytes(step.seed, step.size);
      write_at(full, more, st.st_size, false, false);
      // What the user now holds there: the placeholder's empty bytes, then theirs.
      model_.wrote_aside(content_hash(read_text(full)), index, key);
      model_.uncertain(key);
      model_.opened_freed(key, static_cast<int>(who));
      return done();
    }
    case Op::Rename: {
      if (!there) {
        skip("nothing there");
        return std::nullopt;
      }
      const std::string to = step.to;
      if (exists(c, to) || !is_folder(c, parent_of(to)) || !space_present(c, to) ||
          within(composed(to), key)) {
        skip("the target is taken or has no folder");
        return std::nullopt;
      }
      const Tree before = view(c, path);
      const bool put_back = put_back_across_spaces(key, composed(to), before);
      if (put_back && !setup_.ops.has("freed-moves")) {
        skip("a freed file to another space");
        return std::nullopt;
      }
      model_.compare({key}, before);
      model_.compare({composed(to)}, {});
      model_.compare_exists(parent_of(composed(to)), true);
      const fs::path target = c.root / on_disk(c, parent_of(to)) / name_of(to);
      if (::renameat2(AT_FDCWD, full.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        skip(fmt::format("rename failed: {}", std::strerror(errno)));
        return std::nullopt;
      }
      if (!put_back) model_.renamed(key, to, before, static_cast<int>(who));
      model_.named(to, static_cast<int>(who));
      forget_offline(key);
      auto result = done();
      // After done(): the move itself is judged strictly, only later steps there race.
      if (put_back) model_.put_back(key, to);
      return result;
    }
    case Op::Delete: {
      if (!there) {
        skip("nothing there");
        return std::nullopt;
      }
      const Tree before = view(c, path);
      model_.compare({key}, before);
      // Moved out of the root first, so that what the user deleted is known: a download may
      // land after the look above.
      const fs::path away = setup_.dir / "deleted" / fmt::format("{}", index);
      Tree gone = before;
      std::error_code ec;
      fs::create_directories(away.parent_path(), ec);
      if (::rename(full.c_str(), away.c_str()) == 0) {
        gone.clear();
        for (auto& [k, e] : read_moved_out(away, key, before)) gone[composed(k)] = e;
        fs::remove_all(away, ec);
        ec.clear();  // out of the root either way
      } else {
        ec.clear();
        fs::remove_all(full, ec);
      }
      model_.removed(key, gone, static_cast<int>(who));
      forget_offline(key);
      if (ec) {
        // The engine moved something below while it went (a decomposed name composed): what
        // stays is no prediction's.
        journal_.back() += "  (failed: " + ec.message() + ")";
        model_.uncertain(key);
      }
      return done();
    }
    case Op::Mkdir: {
      // Each missing folder from the top: the ones there are compared, the new ones made.
      std::string at;
      std::size_t from = 0;
      while (from <= step.path.size()) {
        const auto slash = step.path.find('/', from);
        at = step.path.substr(0, slash);
        from = slash == std::string::npos ? step.path.size() + 1 : slash + 1;
        if (exists(c, at)) {
          if (!is_folder(c, at)) {
            skip("a file stands in the way");
            return std::nullopt;
          }
          model_.compare_exists(composed(at), true);
          continue;
        }
        model_.compare({composed(at)}, {});
        if (::mkdir((c.root / on_disk(c, parent_of(at)) / name_of(at)).c_str(), 0755) != 0) {
          skip(fmt::format("mkdir failed: {}", std::strerror(errno)));
          return std::nullopt;
        }
        model_.made_folder(composed(at), static_cast<int>(who));
      }
      return done();
    }
    default:
      return Broken{"harness: not a file step: " + std::string(op_name(step.op))};
  }
}

}  // namespace zimbrel::scenario
