#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/http_headers.hpp"
#include "remote/http_request.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::remote {

class CurlShare;
class HttpTransfer;
struct HttpTransferSettings;

struct HttpClientConfig {
  std::string user_agent;
  // Refuse every URL whose scheme is not https (the server is reached over TLS).
  bool https_only = true;
  // Tests only: trust the certificate authorities of this PEM file instead of the system's.
  std::filesystem::path test_ca_file;
};

// An answer whose status and headers have arrived; its body is read through it. Dropping it
// before the body's end abandons the request (an HTTP/1.1 connection is then closed, not
// reused). The read functions resume on the awaiting coroutine's executor; cancelling that
// coroutine cancels the request. Do not move or drop a response while one of its reads is
// suspended.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&& other) noexcept;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  ~HttpResponse();

  std::uint16_t status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  // The exact body length the answer announced, if it did.
  std::optional<std::uint64_t> content_length() const { return content_length_; }

  // The next bytes of the body as they arrive; "" at its end. A transfer failure is Network
  // with libcurl's text, a cancellation Cancelled; either ends the response.
  boost::asio::awaitable<Result<std::string>> read_some();
  // The whole body, refusing more than `cap` bytes with Protocol "response body too large"
  // (at once when the announced length is larger). A body of exactly `cap` bytes is accepted.
  boost::asio::awaitable<Result<std::string>> read_body_limited(std::size_t cap);
  // Hands each piece of the body to `sink` on the awaiting coroutine's executor until the
  // end; yields the byte count. An error of `sink` ends the request with that error.
  boost::asio::awaitable<Result<std::uint64_t>> read_body_to(
      std::function<Result<void>(std::string_view piece)> sink);

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<HttpTransfer> transfer, std::uint16_t status, HttpHeaders headers,
               std::optional<std::uint64_t> content_length);

  std::shared_ptr<HttpTransfer> transfer_;  // null once moved from
  std::uint16_t status_ = 0;
  HttpHeaders headers_;
  std::optional<std::uint64_t> content_length_;
};

// A handle onto one connection cache; copies share it. Requests run on the process's one
// HTTP thread. Settings: connect timeout 15 s; read timeout 60 s (a transfer that moves
// nothing for that long fails); no total timeout; at most 4 connections kept after use, idle
// ones not reused after 90 s; no proxy (the environment's proxy variables are ignored);
// ALPN "h2" then "http/1.1"; TLS 1.2 or later against the system's CA store. The cache is
// closed, closing its connections, once the last copy and the last request using it are gone.
class HttpClient {
 public:
  // Fails with Network when the user agent is not a valid header value or the cache cannot
  // be made. Nothing is sent.
  static Result<HttpClient> create(const HttpClientConfig& config);

  // Sends `request` and completes, on the awaiting coroutine's executor, once the answer's
  // status and headers have arrived (any status; an error status is not a failure here).
  // Failures before that are Network with libcurl's text (name resolution, connection, TLS,
  // timeouts, a URL refused as not https, a header that is not valid), or the body source's
  // own error. A fed body's feeder runs on the awaiting coroutine's side until then, and has
  // ended when this completes. Cancelling the awaiting coroutine cancels the request with
  // Cancelled, and so does the shutdown of its execution context while it waits in this transport.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

 private:
  HttpClient(std::shared_ptr<CurlShare> share, std::shared_ptr<const HttpTransferSettings> s)
      : share_(std::move(share)), settings_(std::move(s)) {}
  static boost::asio::awaitable<Result<HttpResponse>> send_on(
      std::shared_ptr<CurlShare> share, std::shared_ptr<const HttpTransferSettings> settings,
      HttpRequest request);

  std::shared_ptr<CurlShare> share_;
  std::shared_ptr<const HttpTransferSettings> settings_;
};

}  // namespace zimbrel::core::remote
