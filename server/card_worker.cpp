/*
 * Passes jobs to a worker thread and their replies back through two containers under one mutex.
 * Submit() queues a job with its client id; Run() executes it and stores the reply under that id,
 * then signals the eventfd. The thread watching fd() then calls TakeDone().
 */
#include "server/card_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <stdexcept>

namespace kv6420::server {

CardWorker::CardWorker(core::Session& session) : session_(session) {
  // Non-blocking, because TakeDone() reads until the counter is empty and would otherwise hang
  // there.
  event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (event_fd_ < 0) throw std::runtime_error("eventfd failed");
  // Started last, since Run() writes to the eventfd.
  thread_ = std::thread([this] { Run(); });
}

CardWorker::~CardWorker() {
  // Joins before the close, so Run() cannot write to a closed descriptor.
  Stop();
  close(event_fd_);
}

void CardWorker::Submit(uint64_t client, Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back(client, std::move(job));
  }
  wake_.notify_one();
}

std::vector<CardWorker::Done> CardWorker::TakeDone() {
  uint64_t count;
  // Drained before the swap: a job finishing in between signals again, so its reply is not left
  // waiting unannounced. The cost is an occasional wakeup with nothing to take.
  while (read(event_fd_, &count, sizeof count) > 0) {
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Done> out;
  out.swap(done_);
  return out;
}

void CardWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void CardWorker::Run() {
  for (;;) {
    std::pair<uint64_t, Job> item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the mutex, so Submit() and TakeDone() need not wait for a long job.
    Reply reply;
    try {
      reply = item.second(session_);
    } catch (const std::bad_alloc&) {
      reply.errors.push_back({scpi::kExecutionError, "out of memory"});
    } catch (const std::exception& e) {
      reply.errors.push_back({scpi::kExecutionError, e.what()});
    }
    item.second = nullptr;  // the job's data goes now, not with the next job
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back({item.first, std::move(reply)});
    }
    const uint64_t one = 1;
    (void)!write(event_fd_, &one, sizeof one);
  }
}

}  // namespace kv6420::server
