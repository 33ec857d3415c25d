#pragma once

// Internal to the HTTP transport: one request in flight between the libcurl loop thread and
// the coroutine that awaits it.

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "remote/http_headers.hpp"
#include "remote/http_request.hpp"
#include "runtime/wait_list.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::remote {

class BodyFeed;
class CurlShare;

// What every request of one HttpClient carries. Constant after construction.
struct HttpTransferSettings {
  std::string user_agent;
  bool https_only = true;
  std::string ca_file;  // empty: the system's CA store
};

struct HttpResponseHead {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::optional<std::uint64_t> content_length;  // when the answer announced an exact length
};

// Shared by the loop (while its easy handle is in the multi handle) and the awaiting side.
// The easy handle and everything libcurl reads are touched only on the loop thread; what the
// awaiting side sees is guarded by mu_.
class HttpTransfer : public std::enable_shared_from_this<HttpTransfer> {
 public:
  enum class WaitFor : std::uint8_t { Head, Body };

  HttpTransfer(std::shared_ptr<CurlShare> share,
               std::shared_ptr<const HttpTransferSettings> settings, HttpRequest request);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // ---- Loop thread ----
  // Creates and configures the easy handle (CURLOPT_PRIVATE is this); Cancelled when the
  // request was given up before the loop took it.
  Result<CURL*> open();
  CURL* easy() const { return easy_; }
  // The feed of a FedBody request, else null. Constant after construction.
  const std::shared_ptr<BodyFeed>& feed() const { return feed_; }
  // The handle has left the multi handle with `code`, or was never added (`failure`), or was
  // abandoned. Publishes the outcome, wakes the awaiting side and frees the handle.
  void finish(CURLcode code);
  void finish_with(CoreError failure);
  // Wakes the awaiting side when the callbacks since the last call gave it a head or body
  // bytes. The loop calls it once per round, so an answer that arrives whole costs one wake-up.
  void wake_if_due();

  // ---- Awaiting side, any thread ----
  // The head once it has arrived, the failure that came first, or nullopt while neither.
  std::optional<Result<HttpResponseHead>> take_head();
  // The body bytes received since the last call; "" at the end of the body; the failure once
  // the bytes before it were taken; nullopt while nothing new has arrived.
  std::optional<Result<std::string>> take_body();
  // Completes, on the awaiting coroutine's executor, once what `what` waits for is there (or
  // the transfer finished or was cancelled); at once if it already is. Throws operation_aborted
  // when the coroutine is cancelled. A coroutine still waiting here when its execution context
  // shuts down is destroyed with the context.
  boost::asio::awaitable<void> wait(WaitFor what);
  // Gives up the request: a pending wait completes as cancelled, later takes fail with
  // Cancelled, and the loop frees the handle (closing its connection if the answer is unread).
  void cancel();

 private:
  static size_t header_callback(char* data, size_t size, size_t count, void* self);
  static size_t write_callback(char* data, size_t size, size_t count, void* self);
  static size_t read_callback(char* data, size_t size, size_t count, void* self);
  static int seek_callback(void* self, curl_off_t offset, int origin);

  void on_header_line(std::string_view line);
  size_t on_body_data(const char* data, size_t size);
  size_t on_upload_read(char* out, size_t size);
  size_t on_fed_read(char* out, size_t size);
  int on_upload_seek(curl_off_t offset, int origin);
  void publish_head();
  void release_handle();
  bool ready_locked(WaitFor what) const;

  // Constant after construction.
  const std::shared_ptr<const HttpTransferSettings> settings_;
  std::shared_ptr<BodyFeed> feed_;

  // Loop thread only.
  std::shared_ptr<CurlShare> share_;  // released right after the easy handle
  HttpRequest request_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  HttpHeaders pending_headers_;  // of the header block being received
  bool head_published_ = false;
  std::uint64_t upload_offset_ = 0;
  std::optional<CoreError> upload_error_;  // why the body source stopped the upload
  bool wake_due_ = false;                  // a head or body bytes came since the last wake

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::optional<HttpResponseHead> head_;
  bool head_taken_ = false;
  std::string body_;
  bool receive_paused_ = false;
  bool finished_ = false;
  std::optional<CoreError> failure_;
  bool cancelled_ = false;
  // The awaiting coroutine. The loop thread wakes it with mu_ held, which is what keeps that
  // thread off a context that is shutting down (see WaitList).
  common::detail::WaitList waiters_{mu_};
};

}  // namespace zimbrel::core::remote
