#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "remote/http_headers.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::remote {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete, Patch };

std::string_view http_method_name(HttpMethod method);

// An upload body produced piece by piece, for bodies the caller does not hold in memory
// (chunk uploads). Both functions run on the transport's thread, so they must not wait on
// anything slow; an error from either ends the request with that error.
struct StreamBody {
  // Exactly this many bytes are sent; it is the request's Content-Length.
  std::uint64_t length = 0;
  // Writes the next bytes into `out` (never empty) and returns how many; returning 0 before
  // `length` bytes were given fails the request.
  std::function<Result<std::size_t>(std::span<char> out)> read;
  // Starts the body again from its first byte. libcurl sends a request again when the pooled
  // connection it chose turns out to be closed; without `rewind` such a request fails.
  std::function<Result<void>()> rewind;
};

class BodyFeed;

// Produces a body from its first byte into `feed`, pushing with `run`, and returns once every
// byte was pushed or a push answered false. Its error fails the request with that error.
using BodyFeeder =
    std::function<boost::asio::awaitable<Result<void>>(BodyFeed& feed, std::uint64_t run)>;

// An upload body that a coroutine produces alongside the request (see BodyFeed): the feeder runs
// on the awaiting coroutine's side from the start of the request until the answer's head, and
// again from the first byte whenever the transport must send the body again.
struct FedBody {
  std::uint64_t length = 0;  // the request's Content-Length
  BodyFeeder feeder;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent in this order after the transport's own (Host, User-Agent). Content-Length always
  // follows from `body`; a Content-Length given here is ignored.
  HttpHeaders headers;
  // No body, a body held in memory, a streamed one or a fed one. POST, PUT and PATCH without a
  // body send Content-Length 0.
  std::variant<std::monostate, std::string, StreamBody, FedBody> body;
};

}  // namespace zimbrel::core::remote
