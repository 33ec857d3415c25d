#include "store/statement_cache.hpp"

#include <sqlite3.h>

namespace zimbrel::core::store {

StatementCache::~StatementCache() { clear(); }

std::optional<StatementCache::Entry> StatementCache::take(std::string_view sql) {
  auto found = index_.find(sql);
  if (found == index_.end()) return std::nullopt;
  Order::iterator it = found->second;
  index_.erase(found);  // before the key's string moves out
  Entry entry = std::move(*it);
  order_.erase(it);
  return entry;
}

void StatementCache::give_back(Entry entry) {
  if (capacity_ == 0) {
    sqlite3_finalize(entry.stmt);
    return;
  }
  if (auto same = index_.find(entry.sql); same != index_.end()) erase(same->second);
  order_.push_front(std::move(entry));
  index_.emplace(order_.front().sql, order_.begin());
  while (order_.size() > capacity_) erase(std::prev(order_.end()));
}

void StatementCache::clear() {
  while (!order_.empty()) erase(order_.begin());
}

void StatementCache::erase(Order::iterator it) {
  index_.erase(std::string_view(it->sql));
  sqlite3_finalize(it->stmt);
  order_.erase(it);
}

}  // namespace zimbrel::core::store
