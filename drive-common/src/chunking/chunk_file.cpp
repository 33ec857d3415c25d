#include "chunking/chunk_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "chunking/unique_fd.hpp"

namespace zimbrel::common {
namespace {

// Most chunk records reserved up front, whatever the file size.
constexpr std::uint64_t kMaxReservedChunks = 1048576;

// The entry `name` of the folder `dir`, as lstat describes it.
std::expected<struct stat, IoError> lstat_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return st;
}

// Only regular files are read: a link would lead outside the sync root, and opening a pipe or a
// device could block or have side effects.
std::expected<void, IoError> require_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return std::unexpected(IoError::from_errno(ELOOP));
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  return std::unexpected(IoError::from_kind(std::errc::invalid_argument, "not a regular file"));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the regular file that `first` (an lstat of `name`) described, never following a link;
// FileChanged when `name` names another file by now.
Result<UniqueFd> open_checked(int dir, const std::string& name, const struct stat& first) {
  // O_NONBLOCK: a pipe swapped in after the lstat must not block the open.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(chunk_io_error(IoError::from_errno(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(chunk_io_error(IoError::from_errno(errno)));
  if (!S_ISREG(st.st_mode) || !same_file(st, first)) return fail(CoreError::file_changed());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(chunk_io_error(IoError::from_errno(errno)));
  }
  return fd;
}

// The final stat: the file must still be the one first seen, with the size and modification
// time it had then, and hold as many bytes as were hashed.
Result<FileMeta> stat_unchanged(int dir, const std::string& name, const struct stat& first,
                                std::uint64_t bytes) {
  auto last = lstat_at(dir, name);
  if (!last) return fail(chunk_io_error(last.error()));
  const FileMeta before = file_meta_from_stat(first);
  const FileMeta now = file_meta_from_stat(*last);
  if (!same_file(*last, first) || !S_ISREG(last->st_mode) || now.size != before.size ||
      now.size != bytes || now.mtime != before.mtime) {
    return fail(CoreError::file_changed());
  }
  return now;
}

}  // namespace

CoreError chunk_io_error(const IoError& error) {
  switch (error.kind) {
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
    case std::errc::resource_unavailable_try_again:  // also EWOULDBLOCK
    case std::errc::device_or_resource_busy:
      return CoreError::file_in_use(error);
    default:
      return CoreError::io(error);
  }
}

Result<ChunkOutcome> chunk_file(const std::filesystem::path& path, const ChunkFileParams& params,
                                const std::optional<ContentHash>& expected,
                                const ChunkFileTestHooks& hooks) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  // O_PATH: the folder needs to be searchable only, as it did for a plain lstat of `path`.
  const UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(chunk_io_error(IoError::from_errno(errno)));
  return chunk_file_at(dir.get(), path.filename().string(), params, expected, hooks);
}

Result<ChunkOutcome> chunk_file_at(int dir, const std::string& name, const ChunkFileParams& params,
                                   const std::optional<ContentHash>& expected,
                                   const ChunkFileTestHooks& hooks) {
  if (auto valid = validate_chunk_params(params.chunk); !valid) {
    return fail(CoreError::invalid_input(std::string(chunk_params_error_text(valid.error()))));
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return fail(CoreError::io(IoError::from_kind(std::errc::invalid_argument, "not a file name")));
  }
  const auto first = lstat_at(dir, name);
  if (!first) return fail(chunk_io_error(first.error()));
  if (auto regular = require_regular(*first); !regular) {
    return fail(chunk_io_error(regular.error()));
  }

  auto opened = open_checked(dir, name, *first);
  if (!opened) return fail(opened.error());
  const UniqueFd fd = std::move(*opened);
  // Read ahead further: the file is read once, front to back.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // One pass hashes the whole file and chunks it; chunking stops past max_file_size, where the
  // chunks could only be refused.
  ChunkedFile out;
  const std::uint64_t size0 = file_meta_from_stat(*first).size;
  out.chunks.reserve(std::min(size0 / params.chunk.chunk_avg + 1, kMaxReservedChunks));
  const ReadSome read = [&fd](std::span<std::uint8_t> into) -> std::expected<std::size_t, int> {
    const ssize_t got = ::read(fd.get(), into.data(), into.size());
    if (got < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(got);
  };
  const auto streamed = chunk_stream(read, params.chunk, out.chunks,
                                     {.size_hint = size0, .chunk_limit = params.max_file_size});
  if (!streamed) return fail(chunk_io_error(streamed.error()));
  if (hooks.after_read) hooks.after_read();
  const std::uint64_t bytes = streamed->bytes;

  if (expected && *expected == streamed->hash) return UnchangedContent{};
  if (bytes > params.max_file_size) {
    return fail(CoreError::server(ServerError{
        .status = 413,
        .code = ErrorCode::FileTooLarge,
        .message =
            fmt::format("file is {} bytes, the server accepts {}", bytes, params.max_file_size),
    }));
  }
  out.content_hash = streamed->hash;

  auto meta = stat_unchanged(dir, name, *first, bytes);
  if (!meta) return fail(meta.error());
  out.meta = *meta;
  return out;
}

}  // namespace zimbrel::common
