/*
 * Two tests on a file's record: one reads what is already stored, the other predicts how the
 * content will arrive.
 */
#include "engine/base/awaited_file.hpp"

namespace zimbrel::core::engine {

bool entry_never_made(const store::ItemRow& row) {
  return row.kind == store::ItemKind::File && row.local_state == store::LocalState::Placeholder &&
         !row.file_id && !row.local_size && !row.local_mtime;
}

// An empty file fails the size test: it has no content to wait for.
bool placed_by_download(const EngineShared& engine, const store::Item& record) {
  return record.kind == store::ItemKind::File &&
         record.local_state == store::LocalState::Placeholder && record.size > 0 &&
         record.effective_pin == store::Pin::AlwaysLocal && engine.adapter->works_on_paths();
}

}  // namespace zimbrel::core::engine
