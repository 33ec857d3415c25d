#include "remote/curl_loop.hpp"

#include <pthread.h>

#include <cassert>

#include "remote/http_transfer.hpp"

namespace zimbrel::core::remote {
namespace {

// At most this many connections stay in one client's cache; beyond it libcurl closes the
// oldest idle one whenever a request ends. A client talks to one server, so this bounds its
// idle connections per host.
constexpr long kMaxCachedConnections = 4;
// The longest wait for work. libcurl wakes earlier for its own timers, and work from other
// threads arrives with curl_multi_wakeup; with no transfer running there are no timers, so an
// idle process (an engine waiting for its next change) need not wake this thread each second.
constexpr int kBusyPollMillis = 1000;
constexpr int kIdlePollMillis = 60'000;

}  // namespace

Result<std::shared_ptr<CurlShare>> CurlShare::create() {
  CurlLoop::instance();  // libcurl's global set-up happens there
  CURLSH* share = curl_share_init();
  if (share == nullptr) return fail(CoreError::network("cannot create a connection cache"));
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
      curl_share_cleanup(share);
      return fail(CoreError::network(curl_share_strerror(rc)));
    }
  }
  return std::shared_ptr<CurlShare>(new CurlShare(share));
}

CurlShare::~CurlShare() { CurlLoop::instance().release_share(share_); }

CurlLoop& CurlLoop::instance() {
  static CurlLoop loop;
  return loop;
}

CurlLoop::CurlLoop() {
  curl_global_init(CURL_GLOBAL_ALL);
  multi_ = curl_multi_init();
  assert(multi_ != nullptr);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
  // run() waits for this lock, so it sees thread_id_ set.
  std::lock_guard lock(mu_);
  thread_ = std::thread([this] { run(); });
  thread_id_ = thread_.get_id();
}

CurlLoop::~CurlLoop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
}

void CurlLoop::start(std::shared_ptr<HttpTransfer> transfer) {
  post({CommandKind::Start, std::move(transfer)});
}

void CurlLoop::abandon(std::shared_ptr<HttpTransfer> transfer) {
  post({CommandKind::Abandon, std::move(transfer)});
}

void CurlLoop::resume(std::shared_ptr<HttpTransfer> transfer) {
  post({CommandKind::Resume, std::move(transfer)});
}

void CurlLoop::release_share(CURLSH* share) {
  // On the loop thread no easy handle can be using it any more: transfers drop their share
  // only after their handle is cleaned up.
  if (on_loop_thread()) {
    curl_share_cleanup(share);
    return;
  }
  post({CommandKind::ReleaseShare, nullptr, share});
}

void CurlLoop::post(Command command) {
  {
    std::unique_lock lock(mu_);
    if (!stopped_) {
      commands_.push_back(std::move(command));
      lock.unlock();
      curl_multi_wakeup(multi_);
      return;
    }
  }
  // Only at exit, after the thread has ended: nothing else touches libcurl any more.
  if (command.kind == CommandKind::Start) {
    command.transfer->finish_with(CoreError::network("http transport stopped"));
  } else if (command.kind == CommandKind::ReleaseShare) {
    curl_share_cleanup(command.share);
  }
}

void CurlLoop::run() {
  { std::lock_guard lock(mu_); }
  pthread_setname_np(pthread_self(), "zimbrel-http");
  for (;;) {
    std::vector<Command> commands;
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      commands.swap(commands_);
      stopping = stopping_;
    }
    for (auto& command : commands) run_command(command);
    if (stopping) break;

    int running = 0;
    curl_multi_perform(multi_, &running);
    read_done_messages();
    // After the finished ones were woken with their ends: the rest once each for this round
    // (a resume's callbacks ran with the commands above).
    for (auto& [raw, transfer] : active_) transfer->wake_if_due();
    curl_multi_poll(multi_, nullptr, 0, running > 0 ? kBusyPollMillis : kIdlePollMillis, nullptr);
  }
  stop_everything();
}

void CurlLoop::run_command(Command& command) {
  HttpTransfer* transfer = command.transfer.get();
  switch (command.kind) {
    case CommandKind::Start: {
      auto easy = transfer->open();
      if (!easy) {
        transfer->finish_with(std::move(easy.error()));
        return;
      }
      if (CURLMcode rc = curl_multi_add_handle(multi_, *easy); rc != CURLM_OK) {
        transfer->finish_with(CoreError::network(curl_multi_strerror(rc)));
        return;
      }
      active_.emplace(transfer, std::move(command.transfer));
      return;
    }
    case CommandKind::Abandon:
      if (active_.contains(transfer)) {
        remove(transfer);
      }
      return;
    case CommandKind::Resume:
      if (active_.contains(transfer)) curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
      return;
    case CommandKind::ReleaseShare:
      curl_share_cleanup(command.share);
      return;
  }
}

void CurlLoop::read_done_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // msg dies with the removal below.
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    char* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto* transfer = reinterpret_cast<HttpTransfer*>(priv);
    auto it = active_.find(transfer);
    if (it == active_.end()) continue;
    auto keep = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    keep->finish(code);
  }
}

void CurlLoop::remove(HttpTransfer* transfer) {
  auto it = active_.find(transfer);
  auto keep = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, keep->easy());
  keep->finish_with(CoreError::cancelled());
}

void CurlLoop::stop_everything() {
  std::vector<Command> late;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    late.swap(commands_);
  }
  for (auto& command : late) {
    if (command.kind == CommandKind::Start) {
      command.transfer->finish_with(CoreError::network("http transport stopped"));
    } else if (command.kind == CommandKind::ReleaseShare) {
      curl_share_cleanup(command.share);
    }
  }
  while (!active_.empty()) {
    auto it = active_.begin();
    auto keep = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, keep->easy());
    keep->finish_with(CoreError::network("http transport stopped"));
  }
}

}  // namespace zimbrel::core::remote
