/*
 * Turns failures into process exit, makes reproducible pseudo-random file content, and sets up a
 * logged-in client with an engine record around it. The pieces chain: log_in yields a Session,
 * whose client goes into engine_shared and whose personal space goes into insert_personal_root,
 * run on a connection of the state.db that engine_shared opened. Results are unwrapped through
 * need or need_ok, so a caller gets a usable value or the process ends.
 */
#include "bench_support.hpp"

#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "local/plain_folder_adapter.hpp"
#include "remote/device_auth.hpp"
#include "remote/server_url.hpp"
#include "runtime/clock.hpp"
#include "scheduler/scheduler.hpp"
#include "store/activity_tracker.hpp"
#include "store/items.hpp"
#include "store/state_db.hpp"

namespace zimbrel::bench {

using namespace zimbrel::core;

void die(const std::string& what) {
  // The name the driver was started by, as each driver printed its own.
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  // std::exit does not unwind the stack: destructors of the callers' locals do not run, so a work
  // folder stays behind after a failure.
  std::exit(1);
}

void need_ok(Result<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text()));
}

std::string blob(const Uuid& id) {
  std::string hex = id.to_string();
  std::erase(hex, '-');
  return "x'" + hex + "'";
}

void Bytes::fill(std::string& out) {
  // The state x carries over between calls, so successive blocks differ while the same seed
  // repeats the same sequence. It must start nonzero, since shifts and xors of 0 give only 0.
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
}

void write_random(const std::filesystem::path& path, std::uint64_t size, Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(std::min<std::uint64_t>(size, 1u << 20), '\0');
  for (std::uint64_t left = size; left > 0;) {
    // The whole block is refilled even when only part is still due: for 2.5 MiB the writes are 1,
    // 1 and 0.5 MiB, the last from a full 1 MiB block.
    bytes.fill(block);
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!out) die("cannot write " + path.native());
}

Session log_in(common::Runtime& runtime, const std::string& base_url, const std::string& email,
               const std::string& password) {
  const auto url = need(remote::normalize_server_url(base_url), "server URL");
  // Logging in needs a client before there is a token, so this one carries none; a second is built
  // with the token from the response.
  auto anonymous = need(remote::build_remote_client(url, std::nullopt, {}), "client");
  auto login_request = need(remote::make_device_login_request(email, password, std::nullopt,
                                                              "bench", wire::Platform::Linux),
                            "login request");
  auto login =
      need(runtime.block_on(remote::device_login(*anonymous, std::move(login_request))), "login");
  auto client = need(remote::build_remote_client(url, login.device_token, {}), "client");
  const auto spaces = need(runtime.block_on(remote::list_spaces(*client)), "spaces");
  for (const auto& s : spaces) {
    if (s.kind == wire::SpaceKind::Personal) {
      return {.login = std::move(login), .client = std::move(client), .personal = s};
    }
  }
  die("no personal space");
}

std::shared_ptr<engine::EngineShared> engine_shared(const std::filesystem::path& work,
                                                    std::shared_ptr<remote::RemoteClient> client,
                                                    engine::EngineStart start) {
  start.sync_root = work / "root";
  start.db = need(store::open_state_db(work / "state.db", false), "state.db");
  start.remote = std::move(client);
  start.adapter = need(local::open_plain_adapter(start.sync_root, 022), "adapter");
  start.events = std::make_shared<events::EventSinkHolder>();
  // Reads connection_id as the caller set it, so this must come before start is moved from below.
  start.scheduler =
      scheduler::make_scheduler(scheduler::make_transfer_slot_pools(), start.connection_id,
                                std::make_shared<common::RealClock>());
  start.activity = std::make_unique<store::ActivityTracker>(
      start.db, [] { return std::chrono::steady_clock::now(); });
  return engine::make_engine_shared(std::move(start));
}

std::int64_t insert_personal_root(store::Connection& conn, const remote::Space& personal) {
  return need(store::insert_item(conn, {.space_id = personal.id,
                                        .node_id = personal.root_node_id,
                                        .name = "Personal",
                                        .kind = store::ItemKind::Folder,
                                        .local_state = store::LocalState::Hydrated}),
              "root item");
}

}  // namespace zimbrel::bench
