/*
 * Merges an operation's own progress with answers polled from the session, and runs the polling
 * thread. The thread sleeps until a merge is followed, then queries once per tick and hands the
 * answer to Take. Follow and the thread share merge_ and busy_ under one mutex, so a replaced
 * merge gets no late answer.
 */
#include "core/call_progress.h"

#include <algorithm>

namespace kv6420::core {

void ProgressMerge::Take(int64_t done, int64_t total, bool ticked) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!forward_) return;
  // A total of 0 or less counts as 0; 1 of 3 gives 333.
  const int64_t permille = total > 0 ? std::clamp<int64_t>(done * 1000 / total, 0, 1000) : 0;
  if (ticked && permille <= last_permille_) return;
  const bool moved = permille != last_permille_;
  last_done_ = done;
  last_total_ = total;
  last_permille_ = permille;
  // Runs with mutex_ held, so the callback must not call back into this merge.
  if (moved) forward_(done, total);
}

std::pair<int64_t, int64_t> ProgressMerge::Last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {last_done_, last_total_};
}

void ProgressMerge::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  forward_ = {};
}

// thread_ is declared last, so the state Loop uses exists before it starts.
CallProgressTicker::CallProgressTicker(const Session& session, std::chrono::milliseconds tick)
    : session_(session), tick_(tick), thread_([this] { Loop(); }) {}

CallProgressTicker::~CallProgressTicker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CallProgressTicker::Follow(std::shared_ptr<ProgressMerge> merge) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return !busy_; });
  merge_ = std::move(merge);
  wake_.notify_all();
}

void CallProgressTicker::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!merge_) wake_.wait(lock, [this] { return stopping_ || merge_ != nullptr; });
    else wake_.wait_for(lock, tick_, [this] { return stopping_; });
    if (stopping_) return;
    if (!merge_) continue;
    std::shared_ptr<ProgressMerge> merge = merge_;
    busy_ = true;
    lock.unlock();
    if (const auto p = session_.CallProgress()) merge->Ticked(p->first, p->second);
    lock.lock();
    busy_ = false;
    wake_.notify_all();
  }
}

}  // namespace kv6420::core
