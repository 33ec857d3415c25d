/*
 * Carries one websocket from connecting to its end. run_push_socket takes the token, connects
 * under a deadline and hands a Socket to serve, which sends the token first and then repeats step:
 * read one message, act on it, and say through Next whether to read on, stop or reconnect. Errors
 * travel up as results and skip the farewell, while a stop goes through close_normally. The
 * Socket's reference to the counter lets an accepted token reset the caller's reconnect delay.
 */
#include "remote/push_socket.hpp"

#include <memory>
#include <string>

#include "remote/ws_connect.hpp"
#include "remote/ws_frame.hpp"
#include "runtime/select.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::remote {
namespace asio = boost::asio;
namespace {

constexpr std::uint16_t kCloseTokenRefused = 4401;
constexpr std::uint16_t kCloseDeviceRevoked = 4403;
// High byte first, as the wire wants it: 0x03 * 256 + 0xe8 = 768 + 232.
constexpr std::uint8_t kNormalClose[] = {0x03, 0xe8};  // 1000

// Only a view of the string's bytes: the string must outlive the frame write that uses it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string auth_text(const std::string& token) {
  wire::JsonWriter w;
  w.begin_object().key("type").string("auth").key("token").string(token).end_object();
  return std::move(w).take();
}

std::string pong_text() {
  wire::JsonWriter w;
  w.begin_object().key("type").string("pong").end_object();
  return std::move(w).take();
}

// What handling one message leaves to do.
enum class Next : std::uint8_t { Read, Stop, Reconnect };

// One websocket's state while it reads.
struct Socket {
  const RemoteClient& client;
  common::Sender<PushEvent>& events;
  std::uint32_t& counter;
  std::unique_ptr<WsStream> stream;
  WsEntropy entropy;
  std::string pong;
  // Chooses the deadline in next_message: before_auth until the server's "auth_ok", after_auth
  // from then on.
  bool authenticated = false;
};

// Sends one event; a closed queue stops the websocket.
asio::awaitable<Next> queue(Socket& s, PushEvent event) {
  auto send = s.events.send(std::move(event));
  const bool sent = co_await std::move(send);
  co_return sent ? Next::Read : Next::Stop;
}

// The four messages about a space, which go to the engine as they are.
std::optional<SpaceMessage> as_space_message(const WsServerMessage& message) {
  return std::visit(
      [](const auto& m) -> std::optional<SpaceMessage> {
        // m is a const reference to the held alternative; the four space types convert, while the
        // ws types have no place in SpaceMessage and give none.
        if constexpr (std::is_constructible_v<SpaceMessage, decltype(m)>) {
          return SpaceMessage(m);
        } else {
          return std::nullopt;
        }
      },
      message);
}

asio::awaitable<Result<Next>> handle_text(Socket& s, const std::string& text) {
  const auto message = parse_server_message(text);
  if (!message) co_return Next::Read;  // malformed: dropped without a trace
  if (std::holds_alternative<ws::AuthOk>(*message)) {
    s.authenticated = true;
    // Reset before the event is queued, so the count is 0 even when the send has to wait for room
    // or finds the queue closed.
    s.counter = 0;
    co_return co_await queue(s, push::Connected{});
  }
  if (std::holds_alternative<ws::DeviceRevoked>(*message)) {
    // The result is unused because the websocket stops whether or not the queue took the event.
    co_await queue(s, push::DeviceRevoked{});
    co_return Next::Stop;
  }
  if (std::holds_alternative<ws::Ping>(*message)) {
    // Answered before the next read starts; the text lives in the Socket, so its bytes stay valid
    // while the write is suspended.
    auto sent = co_await write_frame(*s.stream, s.entropy, WsOpcode::Text, bytes_of(s.pong));
    if (!sent) co_return fail(std::move(sent.error()));
    co_return Next::Read;
  }
  if (auto space = as_space_message(*message)) {
    co_return co_await queue(s, push::Message{std::move(*space)});
  }
  co_return Next::Read;  // another type: nothing to do
}

// Reads the next message under the deadline.
asio::awaitable<Result<WsMessage>> next_message(Socket& s, WsTextBuffer& text,
                                                const PushTimeouts& timeouts) {
  common::Clock& clock = s.client.clock();
  // Taken anew for each message, so with the default 75 seconds a server that sends a text message
  // every 60 stays connected. The sum saturates, as a huge timeout could otherwise overflow into
  // the past.
  const auto deadline =
      saturating_add(clock.now(), s.authenticated ? timeouts.after_auth : timeouts.before_auth);
  auto read = read_message(*s.stream, text, s.entropy);
  // Quiet: the timer loses to every message.
  auto timer = clock.sleep_until_quiet(deadline);
  auto race = common::select(std::move(read), std::move(timer));
  auto first = co_await std::move(race);
  // The timer won and the read is abandoned, perhaps halfway through a frame, so the error has to
  // end this websocket rather than lead to another read.
  if (first.index() == 1) co_return fail(CoreError::network("push channel timed out"));
  co_return std::move(std::get<0>(first));
}

asio::awaitable<Result<std::unique_ptr<WsStream>>> connect_within(const RemoteClient& client,
                                                                  WsEntropy entropy,
                                                                  const PushTimeouts& timeouts) {
  const WsTarget target{.host = client.server().host,
                        .port = client.server().port,
                        .tls = client.server().tls,
                        .tls_settings = client.ws_tls()};
  common::Clock& clock = client.clock();
  auto connect = ws_connect(target, entropy);
  auto timer = clock.sleep_until(saturating_add(clock.now(), timeouts.connect));
  auto race = common::select(std::move(connect), std::move(timer));
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return fail(CoreError::network("websocket connect: timed out"));
  co_return std::move(std::get<0>(first));
}

// Reads one message and acts on it.
asio::awaitable<Result<Next>> step(Socket& s, WsTextBuffer& text, const PushTimeouts& timeouts) {
  auto read = next_message(s, text, timeouts);
  auto message = co_await std::move(read);
  if (!message) co_return fail(std::move(message.error()));
  // Whatever is not text is handled below as a close, its code deciding between a stop and a new
  // connection.
  if (message->kind == WsMessage::Kind::Text) co_return co_await handle_text(s, message->text);
  if (message->close_code == kCloseTokenRefused) {
    co_await queue(s, push::Unauthorized{});
    co_return Next::Stop;
  }
  if (message->close_code == kCloseDeviceRevoked) {
    co_await queue(s, push::DeviceRevoked{});
    co_return Next::Stop;
  }
  co_return Next::Reconnect;  // the reader has answered the close already
}

// Failures of the farewell change nothing: the websocket ends either way.
asio::awaitable<void> close_normally(Socket& s) {
  auto closed = co_await write_frame(*s.stream, s.entropy, WsOpcode::Close, kNormalClose);
  (void)closed;
  co_await s.stream->shutdown();
}

asio::awaitable<Result<PushSocketEnd>> serve(Socket& s, const std::string& token,
                                             const PushTimeouts& timeouts) {
  const std::string auth = auth_text(token);
  auto sent = co_await write_frame(*s.stream, s.entropy, WsOpcode::Text, bytes_of(auth));
  if (!sent) co_return fail(std::move(sent.error()));
  s.pong = pong_text();
  s.authenticated = false;

  WsTextBuffer text;
  for (;;) {
    auto next = co_await step(s, text, timeouts);
    if (!next) co_return fail(std::move(next.error()));
    if (*next == Next::Reconnect) co_return PushSocketEnd::Reconnect;
    if (*next == Next::Stop) {
      co_await close_normally(s);
      co_return PushSocketEnd::Stop;
    }
  }
}

}  // namespace

asio::awaitable<Result<PushSocketEnd>> run_push_socket(const RemoteClient& client,
                                                       common::Sender<PushEvent>& events,
                                                       std::uint32_t& counter,
                                                       const PushTimeouts& timeouts) {
  // A copy held for the whole call, so serve works with the same token across its suspensions.
  const auto token = client.token();
  // Without a token nothing is opened and no event is queued; Stop makes run_push_channel return
  // for good.
  if (!token) co_return PushSocketEnd::Stop;
  const WsEntropy entropy{client.random(), client.clock()};
  auto stream = co_await connect_within(client, entropy, timeouts);
  if (!stream) co_return fail(std::move(stream.error()));
  // The stream moves into the Socket and is dropped with it when this frame ends; serve fills the
  // empty pong before the first read.
  Socket s{client, events, counter, std::move(*stream), entropy, {}};
  co_return co_await serve(s, *token, timeouts);
}

}  // namespace zimbrel::core::remote
