// The browser link: starting a flow, the registry of started flows, and the poll steps that ask
// the server at most once per interval until the code is approved, denied or expired.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "account_fixture.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;
using core::CoreError;
using drive_server::Fault;
using Kind = api::DeviceFlowOutcome::Kind;
using std::chrono::seconds;

// Fixture for the browser link tests. While flows_ is null the helpers work against the base
// fixture's server_, and after use_flow_server() they all switch to the new server. A test that
// needs its own interval or lifetime therefore calls it before start(), because flow_request()
// reads the base URL at that moment.
class DeviceFlowTest : public AccountTest {
 protected:
  // A server of its own for the flows' timing: the interval and lifetime it announces, its
  // clock pinned to the api's wall clock.
  void use_flow_server(std::uint32_t interval, std::chrono::seconds lifetime) {
    // Replaces any server from an earlier call, so a test that loops over intervals gets an empty
    // request log, and polls() counts from zero again.
    flows_ = std::make_unique<drive_server::DriveServer>(drive_server::Options{
        .device_flow_lifetime = lifetime,
        .device_flow_interval = interval,
        .ws_ping_interval = {},
    });
    // Both sides must agree on the time, since tests compare expires_at with the api's clock to
    // the microsecond.
    flows_->set_now(api_clock_->wall_micros());
    flow_user_ = flows_->add_user("ann@example.com", "secret");
  }
  drive_server::DriveServer& flow_server() { return flows_ ? *flows_ : server_; }
  const std::string& flow_user_id() const { return flows_ ? flow_user_.id : user_.id; }

  api::DeviceFlowRequest flow_request() {
    // The blanks around the name are deliberate: tests expect "laptop" in the request, the
    // server's flow and the connection record, which shows that it was trimmed.
    return {.server_url = flow_server().base_url(),
            .device_name = " laptop ",
            .sync_root = dir_ / "Drive",
            .mode = std::nullopt};
  }
  api::DeviceFlowStart start() {
    auto started = api_->start_device_flow(flow_request());
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so don't
    // compile in a function that returns one. After a failure the test goes on with an empty
    // start.
    EXPECT_TRUE(started) << started.error().text();
    return started.value_or(api::DeviceFlowStart{});
  }
  // Counts requests that reached the server, whatever the answer; one answered by a fault counts
  // too.
  std::size_t polls() { return flow_server().requests("POST", "/auth/device/poll").size(); }
  // The polls the server received, for a failed count: which flow each asked about and how it
  // was answered.
  std::string poll_log() {
    std::string log = "polls received:";
    for (const auto& r : flow_server().requests("POST", "/auth/device/poll")) {
      log += fmt::format("\n  #{} status {} body {}", r.seq, r.status, r.body);
    }
    return log;
  }
  api::DeviceFlowOutcome poll(const core::Uuid& flow_id) {
    // For steps that must not fail. An error is reported here and replaced by Denied, so that a
    // caller expecting Pending, Expired or Linked fails as well. Tests that expect an error call
    // poll_pending_flow() directly.
    auto outcome = api_->poll_pending_flow(flow_id);
    EXPECT_TRUE(outcome) << outcome.error().text();
    return outcome.value_or(api::DeviceFlowOutcome{.kind = Kind::Denied});
  }
  // The error for an id the registry doesn't hold, the same whether the flow ended or was pushed
  // out.
  std::string unknown_text(const core::Uuid& flow_id) {
    return "not found: browser link " + flow_id.to_string();
  }

  std::unique_ptr<drive_server::DriveServer> flows_;
  drive_server::UserInfo flow_user_;
};

// A start answer with this user code and device code.
std::string start_answer(const std::string& user_code, const std::string& device_code) {
  // Doubled braces are fmt's escape for literal ones, and the two adjacent raw strings join into
  // one JSON object.
  return fmt::format(
      R"({{"device_code":"{}","user_code":"{}","verification_url":"https://elsewhere/app",)"
      R"("expires_at":"{}","interval_seconds":5}})",
      device_code, user_code, core::format_rfc3339_micros(1'700'000'600'000'000));
}

TEST_F(DeviceFlowTest, AStartGivesTheCodeAndALinkToTheServersPage) {
  open_account_api();
  const api::DeviceFlowStart started = start();

  auto flows = server_.device_flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0].device_name, "laptop");
  EXPECT_EQ(started.user_code, flows[0].user_code);
  // The link is built from the server's base URL and the user code.
  EXPECT_EQ(started.verification_url,
            server_.base_url() + "/app/device?code=" + flows[0].user_code);
  EXPECT_EQ(started.expires_at, flows[0].expires_at);
  // The high four bits of byte 6 hold a UUID's version: 0x7c >> 4 is 7.
  EXPECT_EQ(started.flow_id.bytes[6] >> 4, 7);  // a version-7 id
  EXPECT_EQ(api_->pending_flow_count(), 1u);
  auto sent = server_.requests("POST", "/auth/device/start");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as a whole string, so the order of the fields counts as well as their values.
  EXPECT_EQ(sent[0].body,
            R"({"device_name":"laptop","platform":"linux","client_version":"0.1.1"})");
}

TEST_F(DeviceFlowTest, AMalformedStartAnswerMakesNoEntry) {
  struct Case {
    std::string user_code;
    std::string device_code = "dc-1";
    bool accepted = false;
  };
  const Case cases[] = {
      {.user_code = "abcd-1234", .accepted = true},
      {.user_code = "AB12-cd34", .accepted = true},
      {.user_code = "ABCD1234"},
      {.user_code = "ABCD-12345"},
      {.user_code = "ABC-D1234"},
      {.user_code = "ABCD_1234"},
      {.user_code = "ABCD-12 4"},
      {.user_code = "ABCD-12\u00e9"},
      {.user_code = "ABCD-1234", .device_code = ""},
  };
  open_account_api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_code + " / " + c.device_code);
    // Taken anew for each case, because accepted flows stay registered: the count is 2 when the
    // refused cases begin.
    const std::size_t before = api_->pending_flow_count();
    server_.add_fault({.method = "POST",
                       .path = "/auth/device/start",
                       .fault = Fault::raw(start_answer(c.user_code, c.device_code))});
    auto started = api_->start_device_flow(flow_request());
    if (c.accepted) {
      ASSERT_TRUE(started) << started.error().text();
      // The code is kept as the server sent it, without a change to upper case.
      EXPECT_EQ(started->user_code, c.user_code);
      EXPECT_EQ(api_->pending_flow_count(), before + 1);
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "protocol: malformed device flow answer");
    EXPECT_EQ(api_->pending_flow_count(), before);
  }
}

TEST_F(DeviceFlowTest, ObserversAndBlankNamesAreRefusedBeforeAnyRequest) {
  api::CoreConfig observer = account_config();
  observer.observer = true;
  open_api(observer, account_seams());
  auto started = api_->start_device_flow(flow_request());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), CoreError::Kind::NotEngineProcess);
  // Even a nil id gives NotEngineProcess and not "not found", so the observer check comes before
  // the registry lookup.
  auto polled = api_->poll_pending_flow(core::Uuid{});
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().kind(), CoreError::Kind::NotEngineProcess);
  api_->shutdown_all_sessions();

  open_account_api();
  api::DeviceFlowRequest blank = flow_request();
  // U+2003 is a space outside ASCII, so trimming has to know Unicode blanks. The URL is unusable
  // too, and the error about the name shows which of the two is checked first.
  blank.device_name = "\u2003 ";
  blank.server_url = "ftp://nowhere";
  auto refused = api_->start_device_flow(blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid input: device name must not be empty");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DeviceFlowTest, AFlowLivesAtMostAnHourAndEndsWithoutARequest) {
  // The server announces two hours, twice what the api keeps a flow for. The caller is still told
  // the server's own expiry, while the registry ends the flow after 3600 seconds.
  use_flow_server(0, std::chrono::hours(2));
  open_account_api();
  const api::DeviceFlowStart started = start();
  EXPECT_EQ(started.expires_at, api_clock_->wall_micros() + 7'200'000'000);

  api_clock_->advance(seconds(3599));
  EXPECT_EQ(poll(started.flow_id).kind, Kind::Pending);
  EXPECT_EQ(polls(), 1u);
  // The limit is exclusive: at 3599 s the flow is still polled, at exactly 3600 s it is over. The
  // count stays at 1 because the age is checked before a request is sent.
  api_clock_->advance(seconds(1));
  EXPECT_EQ(poll(started.flow_id).kind, Kind::Expired);
  EXPECT_EQ(polls(), 1u);
  // Expired is reported once and removes the entry; the next poll finds no such flow.
  auto gone = api_->poll_pending_flow(started.flow_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), unknown_text(started.flow_id));
}

TEST_F(DeviceFlowTest, ACodeAlreadyExpiredEndsAtTheFirstPoll) {
  use_flow_server(0, seconds(600));
  // With the server's clock two hours back and a lifetime of 600 s, the code expired 6600 s before
  // the api's now. The start still succeeds, and the first poll ends the flow without asking the
  // server.
  flows_->set_now(api_clock_->wall_micros() - 7'200'000'000);
  open_account_api();
  const api::DeviceFlowStart started = start();
  EXPECT_EQ(poll(started.flow_id).kind, Kind::Expired);
  EXPECT_EQ(polls(), 0u);
  EXPECT_EQ(api_->pending_flow_count(), 0u);
}

TEST_F(DeviceFlowTest, TheServerIsAskedAtMostOncePerInterval) {
  struct Case {
    std::uint32_t announced;
    seconds interval;
  };
  // The announced interval is held between 1 and 60 seconds: 0 becomes 1, 7 stays, 300 becomes 60.
  const Case cases[] = {{0, seconds(1)}, {7, seconds(7)}, {300, seconds(60)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.announced);
    use_flow_server(c.announced, seconds(600));
    open_account_api();
    const api::DeviceFlowStart started = start();
    // The first poll of the server comes one interval after the start.
    EXPECT_EQ(poll(started.flow_id).kind, Kind::Pending);
    // With an interval of 7, polls at 0 and 6 s send nothing, the one at 7 s sends the first
    // request, and the one at 14 s the second. With an interval of 1 this step advances by zero.
    api_clock_->advance(c.interval - seconds(1));
    EXPECT_EQ(poll(started.flow_id).kind, Kind::Pending);
    EXPECT_EQ(polls(), 0u) << poll_log();
    api_clock_->advance(seconds(1));
    EXPECT_EQ(poll(started.flow_id).kind, Kind::Pending);
    EXPECT_EQ(polls(), 1u) << poll_log();
    // Right after a poll of the server: no request.
    EXPECT_EQ(poll(started.flow_id).kind, Kind::Pending);
    EXPECT_EQ(polls(), 1u) << poll_log();
    api_clock_->advance(c.interval);
    EXPECT_EQ(poll(started.flow_id).kind, Kind::Pending);
    EXPECT_EQ(polls(), 2u) << poll_log();
    // The api goes before the next round replaces the server it talks to.
    api_->shutdown_all_sessions();
    api_.reset();
  }
}

TEST_F(DeviceFlowTest, AFailedPollKeepsTheFlowUnlessTheServerForgotIt) {
  use_flow_server(0, seconds(600));
  open_account_api();
  const api::DeviceFlowStart started = start();

  // Refused otherwise: the error, the flow kept, the next request one interval later.
  flows_->add_fault(
      {.method = "POST", .path = "/auth/device/poll", .fault = Fault::error(403, "FORBIDDEN")});
  // Makes the flow due; before that a poll would answer Pending by itself and never meet the
  // fault.
  api_clock_->advance(seconds(1));
  auto refused = api_->poll_pending_flow(started.flow_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().server_code(), core::ErrorCode::Forbidden);
  // The refused request used up the interval, so this poll at the same instant is Pending and the
  // count stays at 1.
  EXPECT_EQ(poll(started.flow_id).kind, Kind::Pending);
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(api_->pending_flow_count(), 1u);

  // NOT_FOUND: the server no longer knows the code.
  flows_->add_fault(
      {.method = "POST", .path = "/auth/device/poll", .fault = Fault::error(404, "NOT_FOUND")});
  api_clock_->advance(seconds(1));
  // A 404 is turned into the Expired outcome and not passed on as an error, and the entry goes
  // with it.
  EXPECT_EQ(poll(started.flow_id).kind, Kind::Expired);
  EXPECT_EQ(api_->pending_flow_count(), 0u);
}

TEST_F(DeviceFlowTest, ADeniedOrExpiredCodeEndsTheFlow) {
  use_flow_server(0, seconds(600));
  open_account_api();
  const api::DeviceFlowStart denied = start();
  const api::DeviceFlowStart expired = start();
  flows_->deny_device_flow(denied.user_code);
  flows_->expire_device_flow(expired.user_code);
  // One step makes both flows due. Each keeps its own interval, so two polls at the same instant
  // send two requests.
  api_clock_->advance(seconds(1));
  EXPECT_EQ(poll(denied.flow_id).kind, Kind::Denied);
  EXPECT_EQ(poll(expired.flow_id).kind, Kind::Expired);
  EXPECT_EQ(api_->pending_flow_count(), 0u);
  EXPECT_EQ(polls(), 2u);
}

TEST_F(DeviceFlowTest, AnApprovedCodeBecomesAConnection) {
  use_flow_server(0, seconds(600));
  open_account_api();
  api::DeviceFlowRequest request = flow_request();
  // The chosen mode has to survive from the request through the pending flow into the connection's
  // record.
  request.mode = core::SyncMode::SaveSpace;
  auto started = api_->start_device_flow(request);
  ASSERT_TRUE(started) << started.error().text();
  flows_->approve_device_flow(started->user_code, flow_user_.id);
  api_clock_->advance(seconds(1));

  const api::DeviceFlowOutcome outcome = poll(started->flow_id);
  ASSERT_EQ(outcome.kind, Kind::Linked);
  ASSERT_TRUE(outcome.connection);
  auto s = session(*outcome.connection);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->engine);
  EXPECT_EQ(s->record.device_name, "laptop");
  EXPECT_EQ(s->record.mode, core::SyncMode::SaveSpace);
  EXPECT_EQ(s->record.server_url, flows_->base_url());
  // canonical() throws on a missing path, so the folder must exist by now.
  EXPECT_EQ(s->record.sync_root, std::filesystem::canonical(dir_ / "Drive"));
  auto again = api_->poll_pending_flow(started->flow_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), unknown_text(started->flow_id));
}

TEST_F(DeviceFlowTest, AnApprovalThatCannotBeUsedEndsTheFlow) {
  use_flow_server(0, seconds(600));
  open_account_api();

  // Approved without a login.
  const api::DeviceFlowStart bare = start();
  // Unlike the 403 of a refused poll, an approval without a login ends the flow: asking again
  // could not complete it.
  flows_->add_fault({.method = "POST",
                     .path = "/auth/device/poll",
                     .fault = Fault::raw(R"({"status":"approved","login":null})")});
  api_clock_->advance(seconds(1));
  auto refused = api_->poll_pending_flow(bare.flow_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "protocol: approved device flow without login");
  EXPECT_EQ(api_->pending_flow_count(), 0u);

  // Approved, but the folder is another connection's: the new device is unlinked again.
  const api::DeviceFlowStart first = start();
  // Both flows name the same folder, which is no conflict while they are pending. It shows only
  // when the second is linked, after the server has already made its device.
  const api::DeviceFlowStart second = start();
  flows_->approve_device_flow(first.user_code, flow_user_.id);
  flows_->approve_device_flow(second.user_code, flow_user_.id);
  api_clock_->advance(seconds(1));
  EXPECT_EQ(poll(first.flow_id).kind, Kind::Linked);
  auto in_use = api_->poll_pending_flow(second.flow_id);
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().text(), "invalid input: another connection already uses this folder");
  EXPECT_EQ(api_->pending_flow_count(), 0u);
  // The single DELETE takes back the second flow's device; the one left is the first's.
  EXPECT_EQ(flows_->requests("DELETE", "/auth/device").size(), 1u);
  EXPECT_EQ(flows_->devices().size(), 1u);
}

TEST_F(DeviceFlowTest, AFifthFlowPushesTheOldestOut) {
  use_flow_server(0, seconds(600));
  open_account_api();
  std::vector<api::DeviceFlowStart> started;
  for (int i = 0; i < 5; ++i) started.push_back(start());
  // The registry holds four flows, and the fifth start drops started[0] without an error.
  EXPECT_EQ(api_->pending_flow_count(), 4u);
  api_clock_->advance(seconds(1));
  auto oldest = api_->poll_pending_flow(started[0].flow_id);
  ASSERT_FALSE(oldest);
  EXPECT_EQ(oldest.error().text(), unknown_text(started[0].flow_id));
  for (int i = 1; i < 5; ++i) EXPECT_EQ(poll(started[i].flow_id).kind, Kind::Pending);
  // Four requests for the four survivors; the poll for the dropped flow was refused without asking
  // the server.
  EXPECT_EQ(polls(), 4u);
  // Taking a flow hands it over and removes it, so a second take finds nothing and the count falls
  // from 4 to 3.
  auto taken = api_->take_pending_flow(started[2].flow_id);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->device_name, "laptop");
  EXPECT_FALSE(api_->take_pending_flow(started[2].flow_id));
  EXPECT_EQ(api_->pending_flow_count(), 3u);
}

}  // namespace
}  // namespace zimbrel::testing
