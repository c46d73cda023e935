#include "server/message_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace kv6420::server {

MessageWorker::MessageWorker() {
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) throw std::runtime_error("eventfd failed");
  thread_ = std::thread([this] { Run(); });
}

MessageWorker::~MessageWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  thread_.join();
  close(event_fd_);
}

void MessageWorker::Submit(uint64_t id, Client* client) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back(id, client);
  }
  wake_.notify_one();
}

std::vector<MessageWorker::Done> MessageWorker::TakeDone() {
  uint64_t count;
  while (read(event_fd_, &count, sizeof count) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Done> out;
  out.swap(done_);
  return out;
}

void MessageWorker::Run() {
  for (;;) {
    std::pair<uint64_t, Client*> item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = queue_.front();
      queue_.pop_front();
    }
    std::optional<Job> job = item.second->Next();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back({item.first, std::move(job)});
    }
    const uint64_t one = 1;
    (void)!write(event_fd_, &one, sizeof one);
  }
}

}  // namespace kv6420::server
