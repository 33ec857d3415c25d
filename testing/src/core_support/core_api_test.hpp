// A test fixture for the CoreApi: a temp home folder whose connections are real folders with a
// real state.db, device tokens in private files, devices of the test drive server (on
// 127.0.0.1), and engines whose run-loop actions are a recording double on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/core_api.hpp"
#include "api/core_seams.hpp"
#include "drive_server.hpp"
#include "fake_clock.hpp"
#include "fake_random.hpp"
#include "recording_actions.hpp"
#include "recording_event_sink.hpp"
#include "temp_dir.hpp"

namespace zimbrel::testing {

// Chunk sizes a server may announce.
core::wire::ServerInfo usable_server_info();

// A connection id whose 16 bytes are all `fill`.
core::ConnectionId connection_id_of(std::uint8_t fill);

class CoreApiTest : public ::testing::Test {
 protected:
  struct ConnectionSetup {
    std::uint8_t fill = 0xA1;  // the id's bytes
    bool token = true;         // store the device token
    bool revoked = false;      // a `revoked` meta row
    core::wire::ServerInfo server_info = usable_server_info();
    std::optional<std::string> locale;  // the connection's setting; none writes no row
    std::string email = "ann@example.com";
  };

  void SetUp() override;
  // Shuts the api's sessions down and releases it.
  void TearDown() override;

  // Writes a connection folder under the home folder and gives its id. Its sync root is an
  // empty folder named after the id beside the home folder.
  core::ConnectionId add_connection(const ConnectionSetup& setup);
  core::ConnectionId add_connection() { return add_connection(ConnectionSetup{}); }
  std::filesystem::path connection_folder(const core::ConnectionId& id) const;
  std::filesystem::path sync_root(const core::ConnectionId& id) const;

  // The configuration a client would give: the fixture's home, private-file tokens.
  core::api::CoreConfig config() const;
  // What tests replace: the engines' fake clock and randomness, the recording actions.
  core::api::CoreSeams seams() const;
  // Builds api_ over the home folder, its sink the recording one.
  void open_api(core::api::CoreConfig config, core::api::CoreSeams seams);
  void open_api() { open_api(config(), seams()); }

  void open_observer();

  std::shared_ptr<core::api::Session> session(const core::ConnectionId& id) const;

  // Statements on the connection's database through a connection of their own, as another
  // process runs them (the reads read-side, so that they migrate nothing).
  void write(const core::ConnectionId& id, std::string_view sql);
  std::int64_t int_value(const core::ConnectionId& id, std::string_view sql);
  std::string text_value(const core::ConnectionId& id, std::string_view sql);

  TempDir dir_;
  std::filesystem::path home_;
  drive_server::DriveServer server_{drive_server::Options{.ws_ping_interval = {}}};
  drive_server::UserInfo user_;
  drive_server::DeviceInfo device_;
  std::shared_ptr<FakeClock> engine_clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeRandom> random_ = std::make_shared<FakeRandom>();
  std::shared_ptr<RecordingActions> actions_ = std::make_shared<RecordingActions>();
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<core::api::CoreApi> api_;
};

}  // namespace zimbrel::testing
