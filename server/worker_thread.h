// One thread that runs queued work in the order it came and hands each
// result back to the network loop, which polls fd() and takes them: the
// message worker's (card work runs on the core's card worker instead).
#ifndef KV6420_SERVER_WORKER_THREAD_H
#define KV6420_SERVER_WORKER_THREAD_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace kv6420::server {

template <class Work, class Done>
class WorkerThread {
 public:
  explicit WorkerThread(std::function<Done(Work&)> run) : run_(std::move(run)) {
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd_ < 0) throw std::runtime_error("eventfd failed");
    thread_ = std::thread([this] { Loop(); });
  }
  ~WorkerThread() {
    Stop();
    close(event_fd_);
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void Submit(Work work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

  std::vector<Done> TakeDone() {
    uint64_t count;
    while (read(event_fd_, &count, sizeof count) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Done> out;
    out.swap(done_);
    return out;
  }

  // Readable while finished work waits to be taken.
  int fd() const { return event_fd_; }

  // Drops the work that has not started, lets the running one finish and
  // joins the thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    for (;;) {
      Work item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      Done done = run_(item);
      item = Work{};  // the work's data goes now, not with the next item
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(std::move(done));
      }
      const uint64_t one = 1;
      (void)!write(event_fd_, &one, sizeof one);
    }
  }

  std::function<Done(Work&)> run_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  std::vector<Done> done_;
  bool stopping_ = false;
  int event_fd_ = -1;
  std::thread thread_;
};

}  // namespace kv6420::server

#endif
