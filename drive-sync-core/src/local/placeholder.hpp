#pragma once

// A placeholder is a regular file of an item's name, length and modification time whose bytes
// were never written (sparse where the file system allows), marked by the extended attribute
// "user.zimbrel.state" = "placeholder". The system writes the attribute; it reads it back only
// to recognise its own leftovers (leftovers.hpp).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::local {

inline constexpr const char* kStateAttribute = "user.zimbrel.state";
inline constexpr std::string_view kPlaceholderState = "placeholder";
inline constexpr std::string_view kHydratedState = "hydrated";

// Whether the entry `name` of the open folder `dir` carries the state attribute "placeholder",
// read without following the entry or anything on the way. An engine refused the attribute of
// its own mode-000 file that holds no data (not root, it may not read it) takes it for marked.
// Any other failure, a file system without attributes included, answers false.
bool has_placeholder_mark(int dir, const std::string& name);
// The same for `path` below `root`, every folder on the way opened without following a link.
bool has_placeholder_mark(const std::filesystem::path& root, const std::filesystem::path& path);
// Whether a marked file still holds nothing of the user's: no data block, and the length of the
// placeholder made for an item of `item_size` bytes, or any length while it is still `mode_000`
// (a placeholder with content is made so; a pull cut short by a crash leaves one of the next
// version's length). Cutting or lengthening one writes no block, yet its length is the user's,
// who makes it writable first. `allocated` unknown counts as data. Unlike a leftover's test
// (is_unwritten_placeholder in leftovers.hpp), its time is not looked at.
bool nothing_written_into(std::optional<std::uint64_t> allocated, std::uint64_t size,
                          std::int64_t item_size, bool mode_000);
// Whether the entry at `path` below `root` (no link followed) has mode 000; false on any failure.
bool has_mode_000(const std::filesystem::path& root, const std::filesystem::path& path);

// What a file that carries the mark holds, judged from the disk as it is now.
enum class MarkedContent : std::uint8_t {
  // Nothing written into it (nothing_written_into): the placeholder as made, or only touched.
  Untouched,
  // Written into over every byte of the placeholder's length: none of those bytes is zero any
  // more, so none the placeholder made is left and the whole file is what was written.
  Overwritten,
  // Written into, or given a length of the user's, with bytes the placeholder made maybe left.
  WrittenInto,
};
// Bytes a judgement reads at most; a longer placeholder written into is WrittenInto unread.
inline constexpr std::uint64_t kMaxOverwrittenCheck = std::uint64_t{16} << 20;
// The entry at `path` below `root` (no link followed) as the placeholder of an item of
// `item_size` bytes: none when it is no regular file or carries no mark. A placeholder of an
// empty item holds nothing to be left: whatever was written is Overwritten. One emptied or cut
// without data, one the reader cannot open, a hole or a zero byte below the placeholder's length
// are WrittenInto.
std::optional<MarkedContent> marked_content(const std::filesystem::path& root,
                                            const std::filesystem::path& path,
                                            std::int64_t item_size);
// Removes the state attribute of the entry at `path` below `root` (no link followed on the way or
// at the end): what stands there is the user's file, not one the engine made. A missing
// attribute is success; other failures are Io.
Result<void> clear_state_xattr(const std::filesystem::path& root,
                               const std::filesystem::path& path);
// The same for the entry `name` of the open folder `dir`.
Result<void> clear_state_xattr_at(int dir, const std::string& name);
// The mark goes from the file at `path` below `root` (no link followed), which holds the
// user's bytes (marked_content other than Untouched). A mode of 000 goes first, as
// files::make_writable_at gives it: it was the placeholder's, and a program running as root
// writes such a file without changing it, leaving its owner a file they cannot read. Failures
// are ignored: a mark that stays meets the next judgement.
void unmark_users_file(const std::filesystem::path& root, const std::filesystem::path& path);

// Sets the state attribute of `path` itself, never of what a link there points to; creates or
// replaces it. A path holding a NUL fails with EINVAL before any call; other failures are the
// errno as Io. Callers ignore the failure: without user attributes files just carry none.
Result<void> set_state_xattr(const std::filesystem::path& path, std::string_view value);
// The same on an open file.
Result<void> set_state_xattr(int fd, std::string_view value);

// The name of the temporary placeholder beside the file `name`: ".~zd-" + name + ".tmp". When
// that would exceed 255 bytes the name is cut at a character boundary and a hash of the whole
// name keeps temporaries of names with a common start apart. Always matches "*.tmp".
std::string temporary_placeholder_name(std::string_view name);

// Makes the placeholder of `item` (size, modified_at, read_only) at `path` below `root`, no link
// followed (see files/beneath.hpp). Mode 000 with content; an empty one gets the mode of the
// regular file it replaces, or the mode of a new file under `umask` (files/modes.hpp), without
// write permission when read-only; the access time is left alone; the attribute is written
// before the mode, which comes last.
//   A missing parent folder is created with its missing ancestors.
//   An existing entry is replaced by renaming a filled temporary over it: any failure leaves it
//   untouched and no temporary behind.
//   A read-only item with a parent item keeps its parent folder at 0755 for the step and puts it
//   back to 0555 afterwards, also on failure; a space's root folder leaves its parent alone.
// Failures are Io; a size beyond the signed 64-bit range fails with invalid argument.
Result<void> create_placeholder_file(const std::filesystem::path& root,
                                     const std::filesystem::path& path, const store::Item& item,
                                     mode_t umask);

}  // namespace zimbrel::core::local
