/*
 * Runs the engine's reconcile, pull and download steps to their end inside plain calls, against a
 * test server, with a fixed wall clock and files below a sync root on disk. SetUp puts the remote
 * client and the disk adapter into the shared context, and the steps work from there. The lookup
 * helpers take the database lock for the length of one call, and the tests call them with no
 * transaction of their own open. Answers can be replaced or edited by adding faults to the server,
 * which must happen before the pull that is to see them.
 */
#include "pull_fixture.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "db_values.hpp"
#include "download_outcome_text.hpp"
#include "engine/downloads/download_job.hpp"
#include "engine/pull/space_pull.hpp"
#include "engine/pull/spaces_reconcile.hpp"
#include "policy/exclusions.hpp"
#include "remote/client.hpp"
#include "remote/server_url.hpp"
#include "store/download_queue.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/run_statement.hpp"
#include "store/state_db.hpp"

namespace zimbrel::core::engine::testing {

void PullTest::SetUp() {
  EngineTest::SetUp();
  // A fatal failure in the base SetUp returns from that function alone, so it is checked before
  // its members are used.
  if (HasFatalFailure()) return;
  root_ = sync_root_;
  std::filesystem::create_directories(root_ / ".zimbrel" / "tmp");
  other_ = server_.add_device(user_.id, "desktop");
  personal_ = user_.personal_space_id;
  root_node_ = server_.space(personal_)->root_node_id;
  clock_->set_wall_micros(kWall);

  // The same object context_ holds, so what is set here reaches downloads, which take context_, as
  // well as pulls, which take *shared_.
  shared_ = context_.shared;
  shared_->device_name = "laptop";
  shared_->local_offset = std::make_shared<FixedOffset>(kOffset);
  auto url = remote::normalize_server_url(server_.base_url());
  ASSERT_TRUE(url) << url.error().text();
  remote::RemoteClientConfig config;
  // One attempt per request: a failure comes back to the test and is not hidden by a retry.
  config.max_attempts = 1;
  auto client = remote::build_remote_client(*url, device_.token, config,
                                            {.clock = clock_, .random = random_});
  ASSERT_TRUE(client) << client.error().text();
  shared_->remote = std::move(*client);
  // Kept here as well as in the context, so a test can act on the very adapter the engine uses.
  disk_ = std::make_shared<CountingAdapter>(root_);
  shared_->adapter = disk_;
}

Result<std::vector<store::SpaceRow>> PullTest::reconcile() {
  return runtime().block_on(list_and_reconcile_spaces(*shared_));
}

Result<void> PullTest::pull(const std::string& space_id) {
  return runtime().block_on(pull_space(*shared_, uuid(space_id)));
}

void PullTest::sync_personal() {
  auto rows = reconcile();
  ASSERT_TRUE(rows) << rows.error().text();
  auto pulled = pull(personal_);
  ASSERT_TRUE(pulled) << pulled.error().text();
}

void PullTest::use_save_space() {
  shared_->policy.replace(std::make_shared<const policy::EvictionSettings>(
      policy::EvictionSettings{.save_space = true}));
}

std::optional<store::DownloadRequestRow> PullTest::next_request() {
  store::Tx tx = shared_->db->lock();
  // The largest time stands in for now, so a request is not passed over because it is due later.
  auto row = store::next_download_row(tx.connection(), std::numeric_limits<Micros>::max());
  EXPECT_TRUE(row) << row.error().text();
  // A database error also gives no row, but has failed the test by then.
  return row ? *row : std::nullopt;
}

DownloadOutcome PullTest::download(const store::DownloadRequestRow& row) {
  return runtime().block_on(download_item(context_, row));
}

void PullTest::land_downloads() {
  // The bound turns a download that keeps coming back into a failure and not an endless loop. One
  // run must find the queue empty, so at most 63 downloads can land.
  for (int run = 0; run < 64; ++run) {
    const auto row = next_request();
    if (!row) return;
    ASSERT_EQ(zimbrel::testing::download_outcome_text(download(*row)), "Done");
  }
  FAIL() << "downloads still queued";
}

std::vector<std::string> PullTest::lines() const { return lines_of(*sink_); }

void PullTest::exec(const std::string& sql) { zimbrel::testing::exec(*shared_->db, sql); }

std::int64_t PullTest::int_value(const std::string& sql) {
  return zimbrel::testing::int_value(*shared_->db, sql);
}

std::string PullTest::text_value(const std::string& sql) {
  return zimbrel::testing::text_value(*shared_->db, sql);
}

// `rel` starts at the sync root, with the space's folder, and must match exactly, case included.
// Paths are not stored in the row, so each is built in turn, page by page in order of id, until
// one matches; an empty page or an error ends the search.
std::optional<store::ItemRow> PullTest::item_at(const std::string& rel) {
  store::Tx tx = shared_->db->lock();
  for (std::int64_t after = 0;;) {
    auto page = store::items_page(tx.connection(), after);
    if (!page || page->empty()) return std::nullopt;
    for (const store::ItemRow& row : *page) {
      auto path = store::item_path(tx.connection(), row.id);
      if (path && path->native() == rel) return row;
    }
    after = page->back().id;
  }
}

std::optional<store::ItemRow> PullTest::item_of_node(const std::string& node_id) {
  store::Tx tx = shared_->db->lock();
  // The doubled braces come out of fmt::format as a single pair, which with_item_columns then
  // fills with the column list.
  auto st = tx.connection().prepare(store::with_item_columns(
      fmt::format("SELECT {{}} FROM items WHERE node_id = {}", blob(node_id))));
  if (!st) return std::nullopt;
  auto row = store::query_item_row(*st);
  // A failed query looks the same as a missing row.
  if (!row) return std::nullopt;
  return *row;
}

std::optional<store::SpaceRow> PullTest::space_of(const std::string& space_id) {
  store::Tx tx = shared_->db->lock();
  auto row = store::load_space(tx.connection(), uuid(space_id));
  EXPECT_TRUE(row) << row.error().text();
  return row ? *row : std::nullopt;
}

void PullTest::write(const std::string& rel, const std::string& content) {
  std::filesystem::create_directories((root_ / rel).parent_path());
  // Truncates an existing file in place, so it keeps its file id and mode; a placeholder of mode 0
  // has to be made writable first.
  std::ofstream out(root_ / rel, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << rel;
}

std::string PullTest::read(const std::string& rel) {
  // A file that cannot be opened reads as empty, just like an empty one.
  std::ifstream in(root_ / rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int PullTest::mode(const std::string& rel) {
  struct stat st {};
  // Looks at a link itself, not its target. A missing entry gives -1, so it cannot pass for a
  // placeholder's 0.
  return ::lstat((root_ / rel).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool PullTest::exists(const std::string& rel) {
  struct stat st {};
  // A link counts as existing even if its target does not.
  return ::lstat((root_ / rel).c_str(), &st) == 0;
}

ds::Json PullTest::node(const std::string& node_id) const {
  auto info = server_.node(node_id);
  EXPECT_TRUE(info) << node_id;
  return info ? ds::node_json(*info) : ds::Json();
}

std::string PullTest::changes_page(const std::vector<std::pair<std::string, ds::Json>>& changes,
                                   std::uint64_t first_seq, std::uint64_t next_cursor,
                                   bool has_more) {
  ds::Json page = ds::Json::object();
  ds::Json list = ds::Json::array();
  // Changes are numbered without gaps: two of them from 7 on get 7 and 8. The cursor is the
  // caller's to choose and is not checked against them.
  std::uint64_t seq = first_seq;
  for (const auto& [op, node] : changes) {
    ds::Json change = ds::Json::object();
    change["seq"] = seq++;
    change["op"] = op;
    change["node"] = node;
    list.push_back(std::move(change));
  }
  page["changes"] = std::move(list);
  page["next_cursor"] = next_cursor;
  page["has_more"] = has_more;
  page["snapshot_required"] = false;
  return page.dump();
}

std::string PullTest::tree_page(const std::vector<ds::Json>& nodes, std::uint64_t changelog_seq,
                                std::optional<std::string> next_page_token) {
  ds::Json page = ds::Json::object();
  page["nodes"] = nodes;
  // A null token marks the last page.
  page["next_page_token"] = next_page_token ? ds::Json(*next_page_token) : ds::Json(nullptr);
  page["changelog_seq"] = changelog_seq;
  return page.dump();
}

void PullTest::serve(const std::string& path, std::string body) {
  server_.add_fault({.method = "GET", .path = path, .fault = ds::Fault::raw(std::move(body))});
}

void PullTest::rewrite(const std::string& path, std::function<void(ds::Json&)> edit) {
  server_.add_fault(
      {.method = "GET", .path = path, .fault = ds::Fault::rewrite([edit](const std::string& body) {
                                        ds::Json j = ds::Json::parse(body);
                                        edit(j);
                                        return j.dump();
                                      })});
}

Uuid PullTest::uuid(const std::string& text) {
  auto parsed = Uuid::parse(text);
  EXPECT_TRUE(parsed) << text;
  // Bad text fails the test but still yields a default value, so the caller runs on.
  return parsed.value_or(Uuid{});
}

// Gives an SQL blob literal for ids stored as bytes: "12ab-34cd" becomes x'12ab34cd'.
std::string PullTest::blob(const std::string& uuid_text) {
  std::string hex;
  for (char c : uuid_text) {
    if (c != '-') hex += c;
  }
  return "x'" + hex + "'";
}

}  // namespace zimbrel::core::engine::testing
