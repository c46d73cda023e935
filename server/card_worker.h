// The one thread that calls the library: card jobs run here one at a time,
// in the order they came, so no two commands ever overlap inside the library
// and the network thread stays free to answer what needs no card.
#ifndef KV6420_SERVER_CARD_WORKER_H
#define KV6420_SERVER_CARD_WORKER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/session.h"
#include "server/instrument.h"

namespace kv6420::server {

class CardWorker {
 public:
  explicit CardWorker(core::Session& session);
  ~CardWorker();  // Stop()
  CardWorker(const CardWorker&) = delete;
  CardWorker& operator=(const CardWorker&) = delete;

  void Submit(uint64_t client, Job job);

  struct Done {
    uint64_t client;
    Reply reply;
  };
  std::vector<Done> TakeDone();
  // Readable while finished jobs wait to be taken.
  int fd() const { return event_fd_; }

  // Drops the jobs that have not started, lets the running one finish and
  // joins the thread. The session is the caller's again afterwards.
  void Stop();

 private:
  void Run();

  core::Session& session_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<uint64_t, Job>> queue_;
  std::vector<Done> done_;
  bool stopping_ = false;
  int event_fd_ = -1;
  std::thread thread_;
};

}  // namespace kv6420::server

#endif
