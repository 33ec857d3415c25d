/*
 * Shares a fixed number of slots among connections by passing permits through one-shot channels.
 * An acquirer either gets a permit at once or leaves a sender in its key's queue and awaits the
 * receiver. Destroying a permit returns its slot, and the same locked step offers that slot to the
 * waiters.
 */
#include "scheduler/transfer_slots.hpp"

#include <utility>

namespace zimbrel::core::scheduler {

namespace asio = boost::asio;

TransferPermit& TransferPermit::operator=(TransferPermit&& other) noexcept {
  if (this != &other) {
    // The local takes over the slot held so far and releases it at the end of this block, once
    // pool_ already holds the new one.
    TransferPermit old(std::move(*this));
    pool_ = std::move(other.pool_);
  }
  return *this;
}

TransferPermit::~TransferPermit() {
  // The local pointer keeps the pool alive until the release has returned, even if this permit was
  // its last owner.
  if (auto pool = std::move(pool_)) pool->release_transfer_slot();
}

std::uint64_t TransferSlots::free_slots() const {
  std::lock_guard lock(mu_);
  return free_;
}

std::variant<TransferPermit, TransferSlots::Receiver> TransferSlots::take_or_queue(
    ConnectionId key) {
  std::lock_guard lock(mu_);
  if (free_ > 0 && turns_.empty()) {
    --free_;
    return TransferPermit(shared_from_this());
  }
  auto [tx, rx] = common::make_oneshot<TransferPermit>();
  // A key gets its turn only when its queue is created here, which keeps it at most once in turns_
  // however many waiters it has.
  auto [entry, inserted] = waiters_.try_emplace(key);
  entry->second.push_back(std::move(tx));
  if (inserted) turns_.push_back(key);
  dispatch_slots();
  return std::move(rx);
}

void TransferSlots::release_transfer_slot() {
  std::lock_guard lock(mu_);
  ++free_;
  dispatch_slots();
}

void TransferSlots::dispatch_slots() {
  while (free_ > 0 && !turns_.empty()) {
    const ConnectionId key = turns_.front();
    turns_.pop_front();
    auto entry = waiters_.find(key);
    if (entry == waiters_.end()) continue;
    auto& fifo = entry->second;
    bool handed = false;
    while (!handed && !fifo.empty()) {
      Sender sender = std::move(fifo.front());
      fifo.pop_front();
      auto back = sender.send_or_return(TransferPermit(shared_from_this()));
      if (back) {
        // Its acquirer was cancelled. Destroying the permit normally would release it under
        // mu_, which we hold: drop it without giving a slot back (none was taken).
        back->pool_.reset();
      } else {
        --free_;
        handed = true;
      }
    }
    // With two free slots and turns A, B, where A has two waiters, A gets one slot and moves
    // behind B, and B gets the other. A key whose queue ran empty, by hand-over or because its
    // waiters were gone, loses its map entry along with its turn.
    if (handed && !fifo.empty()) {
      turns_.push_back(key);
    } else {
      waiters_.erase(entry);
    }
  }
}

asio::awaitable<TransferPermit> acquire_transfer_slot(std::shared_ptr<TransferSlots> pool,
                                                      ConnectionId key) {
  for (;;) {
    auto taken = pool->take_or_queue(key);
    if (auto* permit = std::get_if<TransferPermit>(&taken)) co_return std::move(*permit);
    auto receive = std::get<TransferSlots::Receiver>(taken).receive();
    auto got = co_await std::move(receive);
    if (got) co_return std::move(*got);
    // The sender went without a permit: queue again.
  }
}

std::shared_ptr<TransferSlotPools> make_transfer_slot_pools() {
  return std::make_shared<TransferSlotPools>(TransferSlotPools{
      .upload_pool = std::make_shared<TransferSlots>(kUploadSlots),
      .download_pool = std::make_shared<TransferSlots>(kDownloadSlots),
  });
}

}  // namespace zimbrel::core::scheduler
