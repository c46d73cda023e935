// The server's side of the core card worker (core/card_worker.h): card jobs
// run there one at a time, in the order they came, so no two commands ever
// overlap inside the library and the network thread stays free to answer
// what needs no card. Their replies come back through fd(), which the
// network loop polls.
#ifndef KV6420_SERVER_CARD_WORKER_H
#define KV6420_SERVER_CARD_WORKER_H

#include <cstdint>
#include <vector>

#include "core/card_worker.h"
#include "core/session.h"
#include "server/done_queue.h"
#include "server/instrument.h"

namespace kv6420::server {

class CardWorker {
 public:
  explicit CardWorker(core::Session& session);
  ~CardWorker();
  CardWorker(const CardWorker&) = delete;
  CardWorker& operator=(const CardWorker&) = delete;

  void Submit(uint64_t client, Job job);

  struct Done {
    uint64_t client;
    Reply reply;
  };
  std::vector<Done> TakeDone() { return done_.Take(); }
  // Readable while finished jobs wait to be taken.
  int fd() const { return done_.fd(); }

  // Drops the jobs that have not started, lets the running one finish and
  // joins the thread. The session is the caller's again afterwards.
  void Stop() { worker_.Stop(); }

 private:
  core::Session& session_;
  DoneQueue<Done> done_;
  core::CardWorker worker_;  // last: stopped before what its jobs hand back to
};

}  // namespace kv6420::server

#endif
