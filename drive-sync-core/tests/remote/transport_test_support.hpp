/*
 * Helpers that let a plain, blocking test drive the asynchronous HTTP client. fetch sends a
 * request and collects status, headers and body in a coroutine; run_task runs such a coroutine to
 * its end on an io_context of its own, and fetch_now joins the two. The remaining functions build
 * clients, requests and test bodies.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/http_client.hpp"

namespace zimbrel::core::test {

namespace asio = boost::asio;

// Runs `task` on a fresh io_context served by `threads` threads until it ends.
template <typename T>
T run_task(asio::awaitable<T> task, int threads = 1) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  // The value means something only when the exception pointer is null. Capturing by reference
  // works because run_task does not return before the handler has run.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      failure = e;
    } else {
      result.emplace(std::move(value));
    }
  });
  std::vector<std::thread> extra;
  // The calling thread serves the context too, so threads = 4 starts three more. The task is
  // spawned first because run() returns at once when there is no work.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  // The handler may have run on one of these threads; joining them makes result and failure
  // visible here before they are read.
  for (auto& t : extra) t.join();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline remote::HttpClient make_client(bool https_only = false, std::filesystem::path ca_file = {}) {
  auto client = remote::HttpClient::create(
      {.user_agent = "zimbrel-test/1", .https_only = https_only, .test_ca_file = ca_file});
  EXPECT_TRUE(client.has_value()) << client.error().text();
  return std::move(*client);
}

inline remote::HttpRequest make_request(remote::HttpMethod method, std::string url) {
  remote::HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  return request;
}

struct Fetched {
  std::uint16_t status = 0;
  remote::HttpHeaders headers;
  std::string body;
};

// Sends `request` and reads the whole answer.
inline asio::awaitable<Result<Fetched>> fetch(remote::HttpClient client,
                                              remote::HttpRequest request,
                                              std::size_t cap = 1 << 20) {
  // Client and request are taken by value, so they live in the coroutine frame across each
  // suspension, whatever happens to the caller's objects.
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(response.error());
  auto body = co_await response->read_body_limited(cap);
  // A body that cannot be read within cap yields the error alone; the status and headers already
  // received are dropped.
  if (!body) co_return fail(body.error());
  co_return Fetched{response->status(), response->headers(), std::move(*body)};
}

inline Result<Fetched> fetch_now(const remote::HttpClient& client, remote::HttpRequest request,
                                 std::size_t cap = 1 << 20) {
  return run_task(fetch(client, std::move(request), cap));
}

// Bytes whose every position is distinguishable from its neighbours, to catch reordering.
inline std::string pattern_bytes(std::size_t size) {
  std::string out(size, '\0');
  // The i / 251 term breaks the period of 256 that i * 7 has on its own: position 0 gives 0, but
  // position 256 gives 1792 + 1, masked to 1. Blocks swapped at a distance of 256 bytes therefore
  // show up.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

}  // namespace zimbrel::core::test
