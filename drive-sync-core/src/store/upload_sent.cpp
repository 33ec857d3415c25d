/*
 * Keeps a history of sent commits in one blob column of a queue_upload row, as fixed 56-byte
 * entries with no header or count. Recording rebuilds the whole blob from the earlier entries plus
 * the new one, so the read and the write must run under the same lock, or an entry stored in
 * between would be lost. Both updates match the row id and the key the caller expects, and the
 * bool they return says whether that key was still there.
 */
#include "store/upload_sent.hpp"

#include <algorithm>

#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

// Read by id alone: the list belongs to the row, so entries sent under keys since replaced stay in
// it.
constexpr std::string_view kLoadSent = "SELECT sent_commits FROM queue_upload WHERE id = ?1";
constexpr std::string_view kStoreSent =
    "UPDATE queue_upload SET sent_commits = ?3 WHERE id = ?1 AND idem_key = ?2";
constexpr std::string_view kReplaceUploadKey =
    "UPDATE queue_upload SET idem_key = ?3 WHERE id = ?1 AND idem_key = ?2";

// One entry: the key's 16 bytes, the hash's 32, the time's 8 (big-endian two's complement).
constexpr std::size_t kSentKeyBytes = 16;
constexpr std::size_t kSentHashBytes = 32;
constexpr std::size_t kSentEntryBytes = kSentKeyBytes + kSentHashBytes + 8;

std::span<const std::uint8_t> key_bytes(const Uuid& u) { return u.bytes; }

void append_sent_entry(Blob& out, const SentCommit& sent) {
  out.insert(out.end(), sent.key.bytes.begin(), sent.key.bytes.end());
  out.insert(out.end(), sent.content_hash.begin(), sent.content_hash.end());
  // The unsigned cast keeps the bit pattern, so -1 is stored as eight 0xFF bytes and
  // read_sent_entry turns it back into -1.
  const auto time = static_cast<std::uint64_t>(sent.modified_at);
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(time >> shift));
  }
}

// Needs a full 56 bytes in `in` and does not check; load_sent_commits guarantees it by testing the
// blob's size first.
SentCommit read_sent_entry(std::span<const std::uint8_t> in) {
  SentCommit sent;
  std::copy_n(in.begin(), kSentKeyBytes, sent.key.bytes.begin());
  std::copy_n(in.begin() + kSentKeyBytes, kSentHashBytes, sent.content_hash.begin());
  std::uint64_t time = 0;
  for (std::size_t i = kSentKeyBytes + kSentHashBytes; i < kSentEntryBytes; ++i)
    time = (time << 8) | in[i];
  sent.modified_at = static_cast<Micros>(time);
  return sent;
}

}  // namespace

Result<std::vector<SentCommit>> load_sent_commits(Connection& conn, std::int64_t row_id) {
  auto st = conn.prepare(kLoadSent);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, row_id);
  auto found = st->step();
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<SentCommit> sent;
  if (!*found || st->is_null(0)) return sent;
  auto bytes = st->get<Blob>(0);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A blob of 100 bytes leaves 44 over, so the list is empty, and the next record_sent_commit
  // replaces the blob with its own entry alone.
  if (bytes->size() % kSentEntryBytes != 0) return sent;
  for (std::size_t at = 0; at < bytes->size(); at += kSentEntryBytes) {
    sent.push_back(
        read_sent_entry(std::span<const std::uint8_t>(*bytes).subspan(at, kSentEntryBytes)));
  }
  return sent;
}

Result<bool> record_sent_commit(Connection& conn, std::int64_t row_id, const Uuid& key,
                                const SentCommit& sent) {
  auto earlier = load_sent_commits(conn, row_id);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  return record_sent_commit(conn, row_id, key, sent, *earlier);
}

Result<bool> record_sent_commit(Connection& conn, std::int64_t row_id, const Uuid& key,
                                const SentCommit& sent, std::span<const SentCommit> earlier) {
  // One place is reserved for `sent`: with 8 earlier entries the last 7 are kept and the blob is 8
  // x 56 = 448 bytes.
  const std::size_t kept = std::min(earlier.size(), kMaxSentCommits - 1);
  Blob out;
  out.reserve((kept + 1) * kSentEntryBytes);
  for (auto it = earlier.end() - static_cast<std::ptrdiff_t>(kept); it != earlier.end(); ++it) {
    append_sent_entry(out, *it);
  }
  append_sent_entry(out, sent);
  auto changed =
      run_statement(conn, kStoreSent, row_id, key_bytes(key), std::span<const std::uint8_t>(out));
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

Result<bool> replace_upload_key(Connection& conn, std::int64_t row_id, const Uuid& key,
                                const Uuid& fresh) {
  auto changed = run_statement(conn, kReplaceUploadKey, row_id, key_bytes(key), key_bytes(fresh));
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

}  // namespace zimbrel::core::store
