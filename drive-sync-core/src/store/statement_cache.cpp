#include "store/statement_cache.hpp"

#include <sqlite3.h>

namespace zimbrel::core::store {

StatementCache::~StatementCache() { clear(); }

std::optional<StatementCache::Entry> StatementCache::take(std::string_view sql) {
  auto found = index_.find(sql);
  if (found == index_.end() || found->second->busy) return std::nullopt;
  Slot& slot = *found->second;
  slot.busy = true;
  --idle_;
  return Entry{.stmt = slot.stmt, .slot = &slot};
}

StatementCache::Entry StatementCache::adopt(std::string_view sql, sqlite3_stmt* stmt) {
  // A second copy of a text in use is not kept: the slot's own comes back soon.
  if (capacity_ == 0 || index_.contains(sql)) return Entry{.stmt = stmt};
  order_.push_front(Slot{.sql = std::string(sql), .stmt = stmt, .busy = true});
  order_.front().self = order_.begin();
  index_.emplace(order_.front().sql, order_.begin());
  return Entry{.stmt = stmt, .slot = &order_.front()};
}

void StatementCache::give_back(Entry entry) {
  if (entry.slot == nullptr) {
    sqlite3_finalize(entry.stmt);
    return;
  }
  entry.slot->busy = false;
  ++idle_;
  order_.splice(order_.begin(), order_, entry.slot->self);
  trim();
}

bool StatementCache::contains(std::string_view sql) const {
  auto found = index_.find(sql);
  return found != index_.end() && !found->second->busy;
}

void StatementCache::clear() {
  for (auto it = order_.begin(); it != order_.end();) {
    auto next = std::next(it);
    if (!it->busy) erase(it);
    it = next;
  }
}

void StatementCache::trim() {
  // Busy slots are few (statements nested inside others), so the walk from the back is short.
  for (auto it = order_.end(); idle_ > capacity_ && it != order_.begin();) {
    --it;
    if (it->busy) continue;
    auto victim = it++;
    erase(victim);
  }
}

void StatementCache::erase(Order::iterator it) {
  index_.erase(std::string_view(it->sql));
  sqlite3_finalize(it->stmt);
  if (!it->busy) --idle_;
  order_.erase(it);
}

}  // namespace zimbrel::core::store
