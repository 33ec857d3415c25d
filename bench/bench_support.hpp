// What the end-to-end drivers (zimbrel-upload-bench, zimbrel-download-bench) share: fatal
// errors, bytes that neither compress nor repeat, the login on a running zimbrel-test-server
// and an engine's shared record around a state.db and sync root.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "engine/base/engine_shared.hpp"
#include "remote/client.hpp"
#include "remote/spaces.hpp"
#include "runtime/runtime.hpp"
#include "store/connection.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/account_records.hpp"

namespace zimbrel::bench {

// Prints "PROGRAM: what" on stderr and exits 1.
[[noreturn]] void die(const std::string& what);

// The value, or die with "what: error".
template <typename T>
T need(core::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text()));
  return std::move(*r);
}
void need_ok(core::Result<void> r, const char* what);

// `id` as an SQL blob literal: x'...'.
std::string blob(const core::Uuid& id);

// xorshift64 bytes, 8 at a time; a tail of fewer than 8 is left as it was.
struct Bytes {
  std::uint64_t x;
  void fill(std::string& out);
};

// `size` bytes from `bytes` into `path`, replacing it; dies when the write fails.
void write_random(const std::filesystem::path& path, std::uint64_t size, Bytes& bytes);

// A device logged in as "bench", with a client holding its token.
struct Session {
  core::wire::DeviceLoginResponse login;
  std::shared_ptr<core::remote::RemoteClient> client;
  core::remote::Space personal;
};

// Logs in at `base_url` and finds the account's personal space; dies on any failure.
Session log_in(common::Runtime& runtime, const std::string& base_url, const std::string& email,
               const std::string& password);

// An engine's shared record over `client`: sync root WORKDIR/root, WORKDIR/state.db, the plain
// folder adapter, a scheduler on the real clock and an activity tracker, besides what `start`
// holds of the run's own (device name, chunk sizes).
std::shared_ptr<core::engine::EngineShared> engine_shared(
    const std::filesystem::path& work, std::shared_ptr<core::remote::RemoteClient> client,
    core::engine::EngineStart start = {});

// The item of the personal space's folder "Personal", Hydrated; its row id. Dies on failure.
std::int64_t insert_personal_root(core::store::Connection& conn,
                                  const core::remote::Space& personal);

}  // namespace zimbrel::bench
