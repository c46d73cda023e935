#include "tango/card_worker.h"

#include <omnithread.h>

namespace kv6420::tango {

CardWorker::CardWorker() : thread_([this] { Run(); }) {}

CardWorker::~CardWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void CardWorker::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void CardWorker::Run() {
  // Tango's device monitor tells its holders apart by omniORB thread; the
  // worker takes it to push events.
  omni_thread::ensure_self self;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace kv6420::tango
