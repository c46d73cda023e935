// One thread that runs queued work in the order it came and hands each
// result back to the network loop, which polls fd() and takes them: the
// message worker's (card work runs on the core's card worker instead).
#ifndef KV6420_SERVER_WORKER_THREAD_H
#define KV6420_SERVER_WORKER_THREAD_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "server/done_queue.h"

namespace kv6420::server {

template <class Work, class Done>
class WorkerThread {
 public:
  explicit WorkerThread(std::function<Done(Work&)> run) : run_(std::move(run)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~WorkerThread() { Stop(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void Submit(Work work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

  std::vector<Done> TakeDone() { return done_.Take(); }
  // Readable while finished work waits to be taken.
  int fd() const { return done_.fd(); }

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
      done_.Push(std::move(done));
    }
  }

  std::function<Done(Work&)> run_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> queue_;
  bool stopping_ = false;
  DoneQueue<Done> done_;
  std::thread thread_;
};

}  // namespace kv6420::server

#endif
