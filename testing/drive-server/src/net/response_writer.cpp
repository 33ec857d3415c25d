// Answers are written as raw bytes, so that a fault can announce a wrong length, cut the body,
// send it slowly or drop the connection at any point.
#include <fmt/format.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "net/net_internal.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// An unlisted status gets the placeholder "Status", so the status line is complete for whatever
// code a test plans.
const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Sends `bytes` in pieces with a pause between them, or whole.
asio::awaitable<bool> write_paced(Conn& conn, std::string_view bytes, const Fault* f) {
  // A zero piece size must take this path, since the loop below would not advance.
  if (!f || f->slow_piece == 0) co_return co_await write_all(conn, bytes);
  for (std::size_t at = 0; at < bytes.size(); at += f->slow_piece) {
    // Pauses fall between pieces only: 10 bytes with a `slow_piece` of 4 go out as 4, 4 and 2 with
    // two pauses.
    if (at > 0 && !co_await conn.sleep(f->slow_interval)) co_return false;
    if (!co_await write_all(conn, bytes.substr(at, f->slow_piece))) co_return false;
  }
  co_return true;
}

}  // namespace

// The bytes are not copied, so the caller keeps them alive until the await ends.
asio::awaitable<bool> write_all(Conn& conn, std::string_view bytes) {
  if (conn.closed) co_return false;
  auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(bytes.data(), bytes.size()),
                                            TransferWhole{}, use_tuple);
  // `closed` is checked again because another coroutine may have closed the connection during the
  // write.
  co_return !ec && !conn.closed;
}

asio::awaitable<bool> write_all(Conn& conn, std::string_view first, std::string_view second) {
  if (conn.closed) co_return false;
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                                  asio::buffer(second.data(), second.size())};
  auto [ec, n] = co_await asio::async_write(conn.stream, buffers, TransferWhole{}, use_tuple);
  co_return !ec && !conn.closed;
}

// Settles the body and how much of it to send, then builds the head to match or to contradict it.
// True means that the connection can carry another request; every false return leaves it closed.
asio::awaitable<bool> write_answer(Conn& conn, NetContext& cx, const PlannedAnswer& plan,
                                   bool keep_alive) {
  const Fault* f = plan.fault ? &*plan.fault : nullptr;
  const HttpResponse& r = plan.response;
  if (f && f->delay.count() > 0 && !co_await conn.sleep(f->delay)) co_return false;
  if (f && f->drop == Drop::BeforeAnswer) {
    conn.close();
    co_return false;
  }

  // `shared_offset` must not exceed the shared body's size, or `substr` throws.
  std::string_view body = r.shared_body ? std::string_view(*r.shared_body).substr(r.shared_offset)
                                        : std::string_view(r.body);
  std::string corrupted;  // the body is copied only to be damaged
  if (f && f->corrupt_body && !body.empty()) {
    corrupted = body;
    // XOR with a nonzero value is sure to change the byte and keeps the length, so a corrupted
    // answer can still count as whole.
    corrupted[corrupted.size() / 2] ^= 0x5A;
    body = corrupted;
  }
  std::size_t send = body.size();
  // The shorter limit wins: for 10 bytes, MidBody gives 5, and a `cut_after` of 3 lowers that to
  // 3.
  if (f && f->drop == Drop::MidBody) send = body.size() / 2;
  if (f && f->cut_after) send = std::min(send, *f->cut_after);
  const bool chunked = f && f->chunked;
  const std::uint64_t announced = f && f->content_length ? *f->content_length : body.size();
  // After a short or wrongly announced body the client could not tell where the next answer
  // starts, so keep-alive is given up.
  const bool whole =
      send == body.size() && announced == body.size() && !(f && f->drop != Drop::None);
  keep_alive = keep_alive && whole;

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
  for (const auto& [name, value] : r.headers) head += fmt::format("{}: {}\r\n", name, value);
  // Chunked coding replaces the length; 1xx and 204 answers carry neither unless chunked.
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (r.status != 204 && r.status >= 200) {
    head += fmt::format("Content-Length: {}\r\n", announced);
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  // Recorded before the first byte leaves, so a client that has seen the answer finds its status
  // already in the state.
  cx.state.record_status(plan.log_seq, r.status);

  const std::string_view part(body.data(), send);
  // These cases need the head written on its own; AfterHead then skips the body altogether.
  const bool paced = f && (f->slow_piece > 0 || f->drop == Drop::AfterHead || chunked);
  bool ok = false;
  if (paced) {
    ok = co_await write_all(conn, head);
  } else {
    ok = co_await write_all(conn, head, part);
  }
  if (ok && paced && !(f && f->drop == Drop::AfterHead)) {
    if (chunked) {
      std::string coded;
      // "hello" becomes "5\r\nhello\r\n". An empty part is skipped because a chunk of size 0 would
      // end the body.
      if (!part.empty()) coded = fmt::format("{:x}\r\n{}\r\n", part.size(), part);
      // A cut body gets no final chunk, so the client can tell that it is incomplete.
      if (send == body.size()) coded += "0\r\n\r\n";
      ok = co_await write_paced(conn, coded, f);
    } else {
      ok = co_await write_paced(conn, part, f);
    }
  }
  // AfterHead and MidBody drops end here too, because they cleared `keep_alive` above.
  if (!ok || !keep_alive) {
    conn.close();
    co_return false;
  }
  co_return true;
}

}  // namespace zimbrel::testing::drive_server
