/*
 * Sorts out which file types are left aside and turns each refusal into one ItemFailed problem for
 * the user. The tellers build a key, ask engine.told whether it is new, and only then format the
 * line and hand it to tell(). forget_unreadable drops a folder's key, so that a later refusal is
 * reported again.
 */
#include "engine/scan/skipped_entry.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>

#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

std::string_view reason_text(SkipReason why) {
  switch (why) {
    case SkipReason::Link:
      return "it is a symbolic link";
    case SkipReason::Pipe:
      return "it is a named pipe";
    case SkipReason::Socket:
      return "it is a socket";
    case SkipReason::Device:
      return "it is a device";
    case SkipReason::NotUtf8:
      return "its name is not valid UTF-8";
  }
  return "it is not a regular file or folder";
}

// The key of a refused folder, apart from every reason an entry is left aside for.
std::string unreadable_key(const std::filesystem::path& rel) {
  return fmt::format("unreadable\n{}", rel.native());
}

void tell(EngineShared& engine, events::ItemChangeList& changes, std::string line) {
  // The line is noted before it is moved into the report, since its text cannot be relied on after
  // that.
  engine.told.told(line);
  events::push_item_change(changes, events::ProblemReport{.kind = events::ProblemKind::ItemFailed,
                                                          .message = std::move(line)});
}

}  // namespace

std::optional<SkipReason> skip_reason_of(mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode)) return std::nullopt;
  if (S_ISLNK(mode)) return SkipReason::Link;
  if (S_ISFIFO(mode)) return SkipReason::Pipe;
  if (S_ISSOCK(mode)) return SkipReason::Socket;
  // Whatever is left counts as a device, so block and character devices share one reason.
  return SkipReason::Device;
}

void tell_skipped(EngineShared& engine, events::ItemChangeList& changes,
                  const std::filesystem::path& rel, SkipReason why) {
  tell_skipped(engine, changes, rel, reason_text(why));
}

void tell_skipped(EngineShared& engine, events::ItemChangeList& changes,
                  const std::filesystem::path& rel, std::string_view why) {
  // The key holds the raw path, so names that look alike once shown as valid UTF-8 stay distinct.
  // With the reason in it, a pipe later replaced by a socket gets a second line.
  std::string key = fmt::format("{}\n{}", why, rel.native());
  if (!engine.told.first_time(key)) return;
  tell(engine, changes, fmt::format("\"{}\" is not synced: {}", utf8_lossy(rel.native()), why));
}

void tell_unreadable(EngineShared& engine, events::ItemChangeList& changes,
                     const std::filesystem::path& rel, const CoreError& error) {
  if (!engine.told.first_time(unreadable_key(rel))) return;
  tell(engine, changes,
       fmt::format("\"{}\" cannot be read, so it is not synced: {}", utf8_lossy(rel.native()),
                   error.text()));
}

void forget_unreadable(EngineShared& engine, const std::filesystem::path& rel) {
  // Saves building a key for each folder read while nothing has been told.
  if (engine.told.empty()) return;
  engine.told.forget(unreadable_key(rel));
}

}  // namespace zimbrel::core::engine
