#include "remote/http_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "remote/body_feed.hpp"
#include "remote/curl_loop.hpp"

namespace zimbrel::core::remote {
namespace {

// Received body bytes the awaiting side has not taken yet. Beyond this the transfer pauses,
// so a slow reader holds back the server instead of filling memory.
constexpr std::size_t kBodyBufferLimit = 1 << 20;

constexpr long kConnectTimeoutMillis = 15'000;
// The read timeout: a transfer that moves less than 1 byte a second for 60 s fails. A paused
// transfer (its reader is busy) is not checked.
constexpr long kLowSpeedLimit = 1;
constexpr long kLowSpeedSeconds = 60;
constexpr long kIdleConnectionSeconds = 90;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::uint64_t upload_length(const HttpRequest& request) {
  if (const auto* text = std::get_if<std::string>(&request.body)) return text->size();
  if (const auto* stream = std::get_if<StreamBody>(&request.body)) return stream->length;
  if (const auto* fed = std::get_if<FedBody>(&request.body)) return fed->length;
  return 0;
}

// Applies options in order and keeps the first failure.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename T>
  void set(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode result() const { return rc_; }

 private:
  CURL* easy_;
  CURLcode rc_ = CURLE_OK;
};

}  // namespace

HttpTransfer::HttpTransfer(std::shared_ptr<CurlShare> share,
                           std::shared_ptr<const HttpTransferSettings> settings,
                           HttpRequest request)
    : settings_(std::move(settings)), share_(std::move(share)), request_(std::move(request)) {
  if (const auto* fed = std::get_if<FedBody>(&request_.body)) {
    feed_ = std::make_shared<BodyFeed>(fed->length);
  }
}

HttpTransfer::~HttpTransfer() {
  // Only reached with a handle when the loop never ran it (stopped at exit). Nobody waits: a
  // waiting coroutine holds the transfer.
  release_handle();
}

Result<CURL*> HttpTransfer::open() {
  {
    // Given up before the loop took it: a fed request starts only with its first bytes.
    std::lock_guard lock(mu_);
    if (cancelled_) return fail(CoreError::cancelled());
  }
  easy_ = curl_easy_init();
  if (easy_ == nullptr) return fail(CoreError::network("cannot create a request handle"));

  for (const auto& header : request_.headers.entries()) {
    if (equals_ignoring_ascii_case(header.name, "Content-Length")) continue;
    // "Name;" is libcurl's way to send a field with an empty value ("Name:" would remove it).
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* next = curl_slist_append(header_list_, line.c_str());
    if (next == nullptr) return fail(CoreError::network("out of memory for request headers"));
    header_list_ = next;
  }
  // libcurl would add "Expect: 100-continue" to larger uploads and wait a round trip for
  // the server's go-ahead; an empty Expect suppresses it.
  if (curl_slist* next = curl_slist_append(header_list_, "Expect:")) {
    header_list_ = next;
  } else {
    return fail(CoreError::network("out of memory for request headers"));
  }

  if (feed_) {
    // A push for a paused read lets the transfer go on, from this thread.
    feed_->on_resume([weak = weak_from_this()] {
      if (auto transfer = weak.lock()) CurlLoop::instance().resume(std::move(transfer));
    });
  }

  Options o(easy_);
  o.set(CURLOPT_PRIVATE, static_cast<void*>(this));
  o.set(CURLOPT_ERRORBUFFER, error_buffer_);
  o.set(CURLOPT_NOSIGNAL, 1L);
  o.set(CURLOPT_SHARE, share_->get());
  o.set(CURLOPT_URL, request_.url.c_str());
  o.set(CURLOPT_PROTOCOLS_STR, settings_->https_only ? "https" : "http,https");
  o.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  o.set(CURLOPT_FOLLOWLOCATION, 0L);
  o.set(CURLOPT_PROXY, "");  // ignore proxy variables of the environment
  o.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (request_.url.size() >= 8 &&
      equals_ignoring_ascii_case(request_.url.substr(0, 8), "https://")) {
    // Concurrent requests wait for the first connection's ALPN answer, so that they share it
    // when it is HTTP/2. Plain http is always HTTP/1.1 here; waiting would only hold them
    // until the first answer's head.
    o.set(CURLOPT_PIPEWAIT, 1L);
  }
  o.set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!settings_->ca_file.empty()) o.set(CURLOPT_CAINFO, settings_->ca_file.c_str());
  o.set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMillis);
  o.set(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
  o.set(CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  o.set(CURLOPT_TIMEOUT_MS, 0L);
  o.set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  o.set(CURLOPT_USERAGENT, settings_->user_agent.c_str());
  o.set(CURLOPT_HTTPHEADER, header_list_);
  o.set(CURLOPT_HEADERFUNCTION, &HttpTransfer::header_callback);
  o.set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  o.set(CURLOPT_WRITEFUNCTION, &HttpTransfer::write_callback);
  o.set(CURLOPT_WRITEDATA, static_cast<void*>(this));

  const bool has_body = !std::holds_alternative<std::monostate>(request_.body);
  const HttpMethod method = request_.method;
  if (has_body || method == HttpMethod::Post || method == HttpMethod::Put ||
      method == HttpMethod::Patch) {
    // An upload with a known size sends Content-Length (0 without a body); the method
    // name replaces the PUT that libcurl would write.
    o.set(CURLOPT_UPLOAD, 1L);
    o.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_length(request_)));
    o.set(CURLOPT_READFUNCTION, &HttpTransfer::read_callback);
    o.set(CURLOPT_READDATA, static_cast<void*>(this));
    o.set(CURLOPT_SEEKFUNCTION, &HttpTransfer::seek_callback);
    o.set(CURLOPT_SEEKDATA, static_cast<void*>(this));
  } else {
    o.set(CURLOPT_HTTPGET, 1L);
  }
  o.set(CURLOPT_CUSTOMREQUEST, http_method_name(method).data());
  if (o.result() != CURLE_OK) return fail(CoreError::network(curl_easy_strerror(o.result())));
  return easy_;
}

void HttpTransfer::finish(CURLcode code) {
  if (code == CURLE_OK && !head_published_) {
    // libcurl takes a connection closed inside the head for a complete, empty answer.
    finish_with(CoreError::network("connection closed before the end of the response head"));
    return;
  }
  if (code == CURLE_OK) {
    release_handle();
    std::lock_guard lock(mu_);
    finished_ = true;
    waiters_.wake_all_locked();
    return;
  }
  if (upload_error_) {
    finish_with(std::move(*upload_error_));
    return;
  }
  finish_with(CoreError::network(error_buffer_[0] != '\0' ? std::string(error_buffer_)
                                                          : curl_easy_strerror(code)));
}

void HttpTransfer::finish_with(CoreError failure) {
  release_handle();
  std::lock_guard lock(mu_);
  finished_ = true;
  failure_ = std::move(failure);
  waiters_.wake_all_locked();
}

void HttpTransfer::wake_if_due() {
  if (!std::exchange(wake_due_, false)) return;
  std::lock_guard lock(mu_);
  waiters_.wake_all_locked();
}

void HttpTransfer::release_handle() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  curl_slist_free_all(header_list_);
  header_list_ = nullptr;
  // After the handle: the cache must outlive every handle that uses it.
  share_.reset();
}

std::optional<Result<HttpResponseHead>> HttpTransfer::take_head() {
  std::lock_guard lock(mu_);
  if (cancelled_) return fail(CoreError::cancelled());
  if (head_ && !head_taken_) {
    head_taken_ = true;
    return std::move(*head_);
  }
  if (finished_ && failure_) return fail(*failure_);
  if (finished_) return fail(CoreError::network("connection closed before the response head"));
  return std::nullopt;
}

std::optional<Result<std::string>> HttpTransfer::take_body() {
  bool resume = false;
  std::string piece;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return fail(CoreError::cancelled());
    if (body_.empty()) {
      if (!finished_) return std::nullopt;
      if (failure_) return fail(*failure_);
      return std::string();
    }
    piece.swap(body_);
    resume = std::exchange(receive_paused_, false);
  }
  if (resume) CurlLoop::instance().resume(shared_from_this());
  return piece;
}

bool HttpTransfer::ready_locked(WaitFor what) const {
  if (cancelled_ || finished_) return true;
  return what == WaitFor::Head ? head_.has_value() : !body_.empty();
}

boost::asio::awaitable<void> HttpTransfer::wait(WaitFor what) {
  auto self = shared_from_this();
  std::shared_ptr<common::detail::WaitList> list(self, &waiters_);
  auto park = common::detail::park_unless(list, [this, what] { return ready_locked(what); });
  co_await std::move(park);
}

void HttpTransfer::cancel() {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    running = !finished_;
    waiters_.wake_all_locked();
  }
  if (running) CurlLoop::instance().abandon(shared_from_this());
}

// ---- libcurl callbacks, on the loop thread ----

size_t HttpTransfer::header_callback(char* data, size_t size, size_t count, void* self) {
  static_cast<HttpTransfer*>(self)->on_header_line(std::string_view(data, size * count));
  return size * count;
}

size_t HttpTransfer::write_callback(char* data, size_t size, size_t count, void* self) {
  return static_cast<HttpTransfer*>(self)->on_body_data(data, size * count);
}

size_t HttpTransfer::read_callback(char* data, size_t size, size_t count, void* self) {
  return static_cast<HttpTransfer*>(self)->on_upload_read(data, size * count);
}

int HttpTransfer::seek_callback(void* self, curl_off_t offset, int origin) {
  return static_cast<HttpTransfer*>(self)->on_upload_seek(offset, origin);
}

void HttpTransfer::on_header_line(std::string_view line) {
  // Trailer fields after the body are not part of the head.
  if (head_published_) return;
  if (line.starts_with("HTTP/")) {
    pending_headers_ = HttpHeaders();  // a new block: an interim answer came before
    return;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code == 0) {
      publish_head();
    } else {
      pending_headers_ = HttpHeaders();  // 1xx: the final answer follows
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  pending_headers_.add(std::string(line.substr(0, colon)),
                       std::string(trim_blanks(line.substr(colon + 1))));
}

void HttpTransfer::publish_head() {
  head_published_ = true;
  HttpResponseHead head;
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  head.status = static_cast<std::uint16_t>(std::clamp(code, 0L, 65535L));
  head.headers = std::move(pending_headers_);
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  std::lock_guard lock(mu_);
  head_ = std::move(head);
  wake_due_ = true;
}

size_t HttpTransfer::on_body_data(const char* data, size_t size) {
  std::lock_guard lock(mu_);
  if (cancelled_) return CURL_WRITEFUNC_ERROR;
  if (body_.size() >= kBodyBufferLimit) {
    // libcurl keeps these bytes and hands them over again after the resume.
    receive_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  body_.append(data, size);
  wake_due_ = true;
  return size;
}

size_t HttpTransfer::on_upload_read(char* out, size_t size) {
  if (const auto* text = std::get_if<std::string>(&request_.body)) {
    const auto n = std::min<std::uint64_t>(size, text->size() - upload_offset_);
    std::memcpy(out, text->data() + upload_offset_, n);
    upload_offset_ += n;
    return n;
  }
  if (feed_) return on_fed_read(out, size);
  auto* stream = std::get_if<StreamBody>(&request_.body);
  if (stream == nullptr) return 0;
  const std::uint64_t left = stream->length - upload_offset_;
  if (left == 0) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  auto got = stream->read(std::span<char>(out, want));
  if (!got) {
    upload_error_ = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > want) {
    upload_error_ = CoreError::invalid_input(
        fmt::format("upload body gave {} of {} bytes", upload_offset_ + *got, stream->length));
    return CURL_READFUNC_ABORT;
  }
  upload_offset_ += *got;
  return *got;
}

size_t HttpTransfer::on_fed_read(char* out, size_t size) {
  const std::uint64_t left = feed_->length() - upload_offset_;
  if (left == 0) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  auto got = feed_->read(std::span<char>(out, want));
  if (!got) {
    upload_error_ = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  // Nothing queued yet: the feed resumes the transfer at its next push.
  if (*got == 0) return CURL_READFUNC_PAUSE;
  upload_offset_ += *got;
  return *got;
}

int HttpTransfer::on_upload_seek(curl_off_t offset, int origin) {
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (feed_) {
    if (offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    feed_->rewind();
    upload_offset_ = 0;
    return CURL_SEEKFUNC_OK;
  }
  if (const auto* text = std::get_if<std::string>(&request_.body)) {
    if (static_cast<std::uint64_t>(offset) > text->size()) return CURL_SEEKFUNC_FAIL;
    upload_offset_ = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  auto* stream = std::get_if<StreamBody>(&request_.body);
  if (stream == nullptr || offset != 0 || !stream->rewind) return CURL_SEEKFUNC_CANTSEEK;
  if (auto ok = stream->rewind(); !ok) {
    upload_error_ = std::move(ok.error());
    return CURL_SEEKFUNC_FAIL;
  }
  upload_offset_ = 0;
  return CURL_SEEKFUNC_OK;
}

}  // namespace zimbrel::core::remote
