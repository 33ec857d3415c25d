// The websocket at /api/v1/events: upgrade, auth, pushes, pings, closes, faults, and what the
// server notices of a client that breaks the protocol.
#include "server_fixture.hpp"
#include "ws_test_client.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Drives the server's websocket with a scripted client and checks both ends: the frames the client
// reads, and the events and connections the server records. Tests that care about the handshake or
// single frames call upgrade() and send the auth text themselves; the others use
// connect_and_auth(). Faults are queued on the server before the client connects, and each
// connection here uses up one. Server records may lag behind the client, so tests poll them with
// wait_until().
class WebsocketTest : public ServerTest {
 protected:
  // Takes a new copy of the server's log on each call, in logged order, so it can serve as a
  // condition that wait_until() repeats.
  std::vector<WsEvent> events_of(WsEvent::Kind kind) const {
    std::vector<WsEvent> out;
    for (const auto& e : server.ws_events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // When no text arrives the result is null, which then fails the comparison with the expected
  // message.
  nlohmann::json next_json(WsTestClient& ws) {
    auto text = ws.read_text();
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }
};

TEST_F(WebsocketTest, AuthOkAfterTheTokenAndNothingToComplainAbout) {
  WsTestClient ws(server.port());
  const std::string head = ws.upgrade();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  // The accept value is computed from the key the client sent, so this fixed string holds only
  // while upgrade() sends that sample key.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
      << "RFC 6455's example key";
  ws.send_text(R"({"type":"auth","token":")" + ann.device.token + R"("})");
  EXPECT_EQ(ws.read_text(), R"({"type":"auth_ok"})");
  ASSERT_TRUE(server.wait_for_ws_auth(1));
  const auto connections = server.ws_connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].device_id, ann.device.id);
  const auto upgrades = server.requests("GET", "/events");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].status, 101);
  EXPECT_TRUE(events_of(WsEvent::Kind::Violation).empty());
}

TEST_F(WebsocketTest, RefusedTokensCloseWith4401Or4403) {
  const DeviceInfo revoked = server.add_device(ann.user.id);
  // Revoked before it connects, so the refusal comes in answer to the auth message and not as a
  // push to an open socket.
  server.revoke_device(revoked.id);
  struct Case {
    const char* what;
    std::string token;
    std::uint16_t code;
  } cases[] = {{"unknown", "nope", 4401}, {"revoked", revoked.token, 4403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WsTestClient ws(server.port());
    EXPECT_FALSE(ws.connect_and_auth(c.token));
    EXPECT_EQ(ws.last_close, c.code);
    // Echoing the code completes the closing handshake; the server is then expected to end the
    // connection.
    ws.send_close(c.code);
    EXPECT_TRUE(ws.wait_closed());
  }
}

TEST_F(WebsocketTest, ChangesAndMembershipArePushedToTheUsersDevices) {
  WsTestClient ws(server.port());
  ASSERT_TRUE(ws.connect_and_auth(ann.device.token));
  // A second user with an own socket shows that pushes go to the right user and not to everyone.
  const Account bob = make_account("bob@example.com");
  WsTestClient bob_ws(server.port());
  ASSERT_TRUE(bob_ws.connect_and_auth(bob.device.token));

  const auto created = make_folder(ann, ann.personal.root_node_id, "d").json();
  auto changed = next_json(ws);
  EXPECT_EQ(changed["type"], "space_changed");
  EXPECT_EQ(changed["space_id"], ann.personal.id);
  // The push carries the same sequence number that the create's reply gave.
  EXPECT_EQ(changed["seq"], created["changelog_seq"]);

  const SpaceInfo team = server.add_space(SpaceKind::Team, "Team");
  // Write makes ann a member, Read changes her permission and the removal ends it. The three calls
  // lead to space_added, membership_changed and space_removed, read below in that order.
  server.set_member(team.id, ann.user.id, Permission::Write);
  server.set_member(team.id, ann.user.id, Permission::Read);
  server.remove_member(team.id, ann.user.id);
  server.create_folder(bob.personal.root_node_id, "bob's");  // not ann's business
  const auto added = next_json(ws);
  // Compares the whole object, so an additional member in the message would fail too.
  EXPECT_EQ(added, nlohmann::json({{"type", "space_added"}, {"space_id", team.id}}));
  const auto member = next_json(ws);
  EXPECT_EQ(member["type"], "membership_changed");
  EXPECT_EQ(member["permission"], "read");
  EXPECT_EQ(next_json(ws)["type"], "space_removed");
  // Bob's first message is about his own space, so neither ann's folder nor the team changes
  // reached him.
  EXPECT_EQ(next_json(bob_ws)["space_id"], bob.personal.id);

  server.revoke_device(ann.device.id, RevokeNotice::Message);
  // Directly follows space_removed on ann's socket, which proves that bob's folder was not pushed
  // to her.
  EXPECT_EQ(next_json(ws)["type"], "device_revoked");
}

TEST_F(WebsocketTest, JsonPingsComeAtTheIntervalAndPongsAreRecorded) {
  server.set_ws_ping_interval(std::chrono::milliseconds(20));
  WsTestClient ws(server.port());
  ASSERT_TRUE(ws.connect_and_auth(ann.device.token));
  EXPECT_EQ(next_json(ws)["type"], "ping");
  ws.send_text(R"({"type":"pong"})");
  // The pong reaches the server at its own pace, so the log is polled. All events are searched,
  // because the pong need not be the last one.
  EXPECT_TRUE(server.wait_until([&] {
    for (const auto& e : server.ws_events()) {
      if (e.kind == WsEvent::Kind::Text && e.text == R"({"type":"pong"})") return true;
    }
    return false;
  }));
}

TEST_F(WebsocketTest, ASilentSocketGetsNoPings) {
  server.set_ws_ping_interval(std::chrono::milliseconds(10));
  server.add_ws_fault({.fault = {.silent = true}});
  // Has to connect before chatty, since the first connection takes the one queued fault. Auth
  // still succeeds on a silent socket.
  WsTestClient silent(server.port());
  ASSERT_TRUE(silent.connect_and_auth(ann.device.token));
  WsTestClient chatty(server.port());
  ASSERT_TRUE(chatty.connect_and_auth(ann.device.token));
  EXPECT_EQ(next_json(chatty)["type"], "ping") << "pings are due";
  // Chatty's ping has shown that the timer runs, so 200 ms without a frame, twenty intervals of 10
  // ms, means silence and not a late ping.
  EXPECT_FALSE(silent.read_frame(std::chrono::milliseconds(200)));
}

TEST_F(WebsocketTest, ServerClosesWithAnyCodeAndWaitsForTheEcho) {
  WsTestClient ws(server.port());
  ASSERT_TRUE(ws.connect_and_auth(ann.device.token));
  server.ws_close(4000, {.device_id = ann.device.id});
  // A close frame ends read_text() without a value and leaves its code in last_close.
  EXPECT_FALSE(ws.read_text());
  EXPECT_EQ(ws.last_close, 4000);
  ws.send_close(4000);
  EXPECT_TRUE(ws.wait_closed());
  // The Close event is logged for the client's echo, so it may appear a little after the client is
  // done.
  ASSERT_TRUE(server.wait_until([&] { return !events_of(WsEvent::Kind::Close).empty(); }));
  EXPECT_EQ(events_of(WsEvent::Kind::Close)[0].code, 4000);
}

TEST_F(WebsocketTest, ClientCloseIsEchoed) {
  WsTestClient ws(server.port());
  ASSERT_TRUE(ws.connect_and_auth(ann.device.token));
  ws.send_close(1000);
  EXPECT_FALSE(ws.read_text());
  EXPECT_EQ(ws.last_close, 1000);
  EXPECT_TRUE(ws.wait_closed());
  EXPECT_TRUE(server.wait_until([&] {
    const auto c = server.ws_connections();
    // A closed connection stays in the list with open set to false, so the size is still 1.
    return c.size() == 1 && !c[0].open;
  }));
}

TEST_F(WebsocketTest, HandshakeFaults) {
  // The rules apply in the order they were added, one per connection: the first client is refused,
  // the second gets a wrong accept value, the third is cut off after a valid upgrade. Reordering
  // these lines means reordering the blocks below.
  server.add_ws_fault({.fault = {.refuse_status = 503}});
  server.add_ws_fault({.fault = {.wrong_accept = true}});
  server.add_ws_fault({.fault = {.drop_after_upgrade = true}});
  {
    WsTestClient ws(server.port());
    EXPECT_TRUE(ws.upgrade().starts_with("HTTP/1.1 503 "));
  }
  {
    WsTestClient ws(server.port());
    const std::string head = ws.upgrade();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 "));
    EXPECT_EQ(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  }
  {
    WsTestClient ws(server.port());
    EXPECT_TRUE(ws.upgrade().starts_with("HTTP/1.1 101 "));
    EXPECT_TRUE(ws.wait_closed());
  }
  WsTestClient ws(server.port());
  EXPECT_TRUE(ws.connect_and_auth(ann.device.token)) << "the rules were used up";
}

TEST_F(WebsocketTest, AuthFaults) {
  server.add_ws_fault({.fault = {.withhold_auth_ok = true}});
  server.add_ws_fault({.fault = {.close_on_auth = 1011}});
  {
    WsTestClient ws(server.port());
    // Done by hand because connect_and_auth() reports success or failure of the login, and here
    // the answer is held back.
    ASSERT_TRUE(ws.upgrade().starts_with("HTTP/1.1 101 "));
    ws.send_text(R"({"type":"auth","token":")" + ann.device.token + R"("})");
    ASSERT_TRUE(server.wait_until([&] {
      const auto c = server.ws_connections();
      // The device id shows that the server has read and recognised the token, although the
      // connection does not count as authenticated.
      return c.size() == 1 && c[0].device_id == ann.device.id;
    }));
    EXPECT_FALSE(server.ws_connections()[0].authenticated);
    // Gives the client something to read: if this text arrives first, no auth_ok was sent before
    // it, and no timeout has to run out to show that.
    server.ws_send_text(R"({"type":"space_added","space_id":"x"})");
    EXPECT_EQ(ws.read_text(), R"({"type":"space_added","space_id":"x"})") << "no auth_ok first";
  }
  WsTestClient ws(server.port());
  EXPECT_FALSE(ws.connect_and_auth(ann.device.token));
  EXPECT_EQ(ws.last_close, 1011);
}

TEST_F(WebsocketTest, FragmentedMessagesWithPingsBetween) {
  server.add_ws_fault({.fault = {.fragment = 3, .interleave_pings = true}});
  WsTestClient ws(server.port());
  // The login is done by hand so that the auth_ok reply can be read frame by frame.
  ASSERT_TRUE(ws.upgrade().starts_with("HTTP/1.1 101 "));
  ws.send_text(R"({"type":"auth","token":")" + ann.device.token + R"("})");
  std::vector<std::pair<int, bool>> frames;  // opcode, fin
  std::string text;
  // Six frames are three fragments with a ping ahead of each.
  while (frames.size() < 6) {
    const auto f = ws.read_frame();
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->masked);
    frames.emplace_back(f->opcode, f->fin);
    // Ping payloads are left out, so the fragments join up to the original message.
    if (f->opcode != kOpPing) text += f->payload;
  }
  // The first fragment carries the text opcode and the later ones are continuations; fin is set on
  // the last. Pings are control frames, which may come between fragments but are never split, so
  // their fin is set throughout.
  EXPECT_EQ(frames, (std::vector<std::pair<int, bool>>{{kOpPing, true},
                                                       {kOpText, false},
                                                       {kOpPing, true},
                                                       {kOpContinuation, false},
                                                       {kOpPing, true},
                                                       {kOpContinuation, true}}));
  EXPECT_EQ(text, R"({"type":"auth_ok"})");
}

TEST_F(WebsocketTest, RawFramesGoOutAsGiven) {
  WsTestClient ws(server.port());
  ASSERT_TRUE(ws.connect_and_auth(ann.device.token));
  // A server must not mask its frames, and reserved bits need a negotiated extension, so this
  // frame breaks the protocol on purpose. It is read with read_frame(), which exposes both fields.
  server.ws_send_frame({.rsv = 4, .opcode = kOpText, .masked = true, .payload = "x"});
  server.ws_send_text("not json");
  const auto raw = ws.read_frame();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->masked);
  EXPECT_EQ(raw->rsv, 4);
  EXPECT_EQ(raw->payload, "x");
  // The connection still carries ordinary text after the odd frame, and the server does not insist
  // on JSON.
  EXPECT_EQ(ws.read_text(), "not json");
  server.ws_drop();
  EXPECT_TRUE(ws.wait_closed());
}

TEST_F(WebsocketTest, ClientMistakesAreRecorded) {
  WsTestClient ws(server.port());
  // First of three mistakes: an additional header in the upgrade. An unmasked frame and an unknown
  // message type follow, and the violations are expected in that order.
  ASSERT_TRUE(ws.upgrade("User-Agent: x\r\n").starts_with("HTTP/1.1 101 "));
  // The frame is encoded without the mask flag and sent raw, since clients have to mask what they
  // send.
  ws.send_raw(encode_frame(
      {.opcode = kOpText, .payload = R"({"type":"auth","token":")" + ann.device.token + R"("})"}));
  EXPECT_EQ(ws.read_text(), R"({"type":"auth_ok"})") << "unmasked, but still understood";
  ws.send_text(R"({"type":"hello"})");
  // ASSERT and not EXPECT, because the indexes 0 to 2 below need three entries.
  ASSERT_TRUE(server.wait_until([&] { return events_of(WsEvent::Kind::Violation).size() >= 3; }));
  const auto violations = events_of(WsEvent::Kind::Violation);
  EXPECT_NE(violations[0].text.find("User-Agent"), std::string::npos);
  EXPECT_NE(violations[1].text.find("not masked"), std::string::npos);
  EXPECT_NE(violations[2].text.find("hello"), std::string::npos);
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
