// Finished work handed from a worker's thread to the network loop, which
// polls fd() and takes it: the card worker's replies and the message
// worker's parsed messages come back this way.
#ifndef KV6420_SERVER_DONE_QUEUE_H
#define KV6420_SERVER_DONE_QUEUE_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kv6420::server {

template <class Done>
class DoneQueue {
 public:
  DoneQueue() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("eventfd failed");
  }
  ~DoneQueue() { close(fd_); }
  DoneQueue(const DoneQueue&) = delete;
  DoneQueue& operator=(const DoneQueue&) = delete;

  // From any thread.
  void Push(Done done) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(std::move(done));
    }
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }

  // The count is drained before the list is taken: what is pushed meanwhile
  // is either taken now or makes fd() readable again.
  std::vector<Done> Take() {
    uint64_t count;
    while (read(fd_, &count, sizeof count) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Done> out;
    out.swap(done_);
    return out;
  }

  // Readable while finished work waits to be taken.
  int fd() const { return fd_; }

 private:
  int fd_;
  std::mutex mutex_;
  std::vector<Done> done_;
};

}  // namespace kv6420::server

#endif
