#include "store/command_log.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kInsertCommand = "INSERT INTO commands (kind, arg) VALUES (?1, ?2)";
constexpr std::string_view kPruneCommands =
    "DELETE FROM commands WHERE id <= (SELECT max(id) FROM commands) - ?1";

}  // namespace

Result<void> post_command(Connection& conn, CommandKind kind, std::optional<std::string_view> arg) {
  {
    auto st = conn.prepare(kInsertCommand);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, static_cast<std::int64_t>(kind)).bind(2, arg);
    if (auto done = st->execute(); !done) return std::unexpected(std::move(done.error()));
  }
  auto prune = conn.prepare(kPruneCommands);
  if (!prune) return std::unexpected(std::move(prune.error()));
  prune->bind(1, kCommandsKept);
  if (auto done = prune->execute(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace zimbrel::core::store
