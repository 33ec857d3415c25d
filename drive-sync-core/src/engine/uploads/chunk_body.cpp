#include "engine/uploads/chunk_body.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "chunking/chunk_file.hpp"
#include "files/beneath.hpp"
#include "remote/body_feed.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/throttle.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

CoreError as_chunk_error(CoreError error) {
  if (const IoError* io = error.io_error()) return common::chunk_io_error(*io);
  return error;
}

}  // namespace

Result<std::string> read_body_piece(const std::filesystem::path& root,
                                    const std::filesystem::path& path, std::uint64_t file_id,
                                    common::UniqueFd& file, std::uint64_t at, std::size_t size) {
  if (!file) {
    // Beneath the root: a link put in the file's place, or on the way to it, is never followed.
    auto opened = files::open_file_beneath(root, path);
    if (!opened) return fail(as_chunk_error(std::move(opened.error())));
    struct stat st {};
    if (::fstat(opened->get(), &st) != 0) {
      return fail(common::chunk_io_error(IoError::from_errno(errno)));
    }
    if (file_id != 0 && static_cast<std::uint64_t>(st.st_ino) != file_id) {
      return fail(CoreError::io(IoError::from_kind(std::errc::no_such_file_or_directory,
                                                   "the file was replaced during the upload")));
    }
    file = std::move(*opened);
  }
  // Left unset: pread fills every byte before the piece is used, and a short file fails below.
  // The size is returned as captured: GCC 12 hands the op the rounded-up capacity as its count.
  std::string bytes;
  bytes.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n =
        ::pread(file.get(), bytes.data() + got, size - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(common::chunk_io_error(IoError::from_errno(errno)));
    if (n == 0) return fail(CoreError::file_changed());  // shorter than when it was chunked
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

remote::BodyFeeder chunk_body_feeder(std::shared_ptr<scheduler::Scheduler> scheduler,
                                     std::shared_ptr<store::TransferHandle> transfer,
                                     ChunkBytes bytes) {
  return
      [scheduler = std::move(scheduler), transfer = std::move(transfer), bytes = std::move(bytes)](
          remote::BodyFeed& feed, std::uint64_t run) -> asio::awaitable<Result<void>> {
        common::UniqueFd file;  // this run's own open file, closed when the run ends
        std::uint64_t at = bytes.offset;
        std::uint64_t remaining = bytes.len;
        while (remaining > 0) {
          const auto piece =
              static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBodyPieceBytes));
          if (!transfer->live.load()) co_return fail(CoreError::cancelled());
          auto admitted = scheduler::throttle(scheduler->upload_bucket, piece);
          co_await std::move(admitted);
          if (!transfer->live.load()) co_return fail(CoreError::cancelled());
          auto reading = common::spawn_blocking([&] {
            return read_body_piece(bytes.root, bytes.path, bytes.file_id, file, at, piece);
          });
          auto read = co_await std::move(reading);
          if (!read) co_return fail(std::move(read.error()));
          transfer->done.fetch_add(piece);
          at += piece;
          remaining -= piece;
          auto pushing = feed.push(run, std::move(*read));
          if (!co_await std::move(pushing)) break;
        }
        co_return Result<void>();
      };
}

}  // namespace zimbrel::core::engine
