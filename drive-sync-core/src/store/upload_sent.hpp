#pragma once

// What a content row of queue_upload has sent to the server: for each create or commit request,
// the key it went under, the content hash it committed and the modification time it gave. The
// row keeps them in its `sent_commits` column, newest last, and loses them with the row. They
// tell a retry whose request would differ from what its key already carried (it needs a fresh
// key), and a server version that is this device's own earlier commit from someone else's.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "store/connection.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::store {

struct SentCommit {
  Uuid key;
  wire::ContentHash content_hash{};
  Micros modified_at = 0;

  friend bool operator==(const SentCommit&, const SentCommit&) = default;
};

// The row keeps the newest this many.
inline constexpr std::size_t kMaxSentCommits = 8;

// All run under the caller's lock; errors are Database. Needs schema version 10.

// The row's sent commits, oldest first. None for a missing row, a NULL column or a value that is
// not a whole number of entries (nothing is known then).
Result<std::vector<SentCommit>> load_sent_commits(Connection& conn, std::int64_t row_id);

// Appends `sent` while the row still holds `key`, dropping the oldest beyond kMaxSentCommits;
// false when the row was queued again (another key) or deleted meanwhile.
Result<bool> record_sent_commit(Connection& conn, std::int64_t row_id, const Uuid& key,
                                const SentCommit& sent);
// The same with `earlier`, the row's sent commits as load_sent_commits read them in this
// transaction, so that they are not read again.
Result<bool> record_sent_commit(Connection& conn, std::int64_t row_id, const Uuid& key,
                                const SentCommit& sent, std::span<const SentCommit> earlier);

// Puts `fresh` in place of `key` on the row, attempts, due time and error left as they are;
// false when the row does not hold `key` (any more).
Result<bool> replace_upload_key(Connection& conn, std::int64_t row_id, const Uuid& key,
                                const Uuid& fresh);

}  // namespace zimbrel::core::store
