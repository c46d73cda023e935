// The one thread that calls the library: card jobs run here one at a time,
// in the order they came, so no two commands ever overlap inside the library
// and the network thread stays free to answer what needs no card.
#ifndef KV6420_SERVER_CARD_WORKER_H
#define KV6420_SERVER_CARD_WORKER_H

#include <cstdint>
#include <utility>
#include <vector>

#include "core/session.h"
#include "server/instrument.h"
#include "server/worker_thread.h"

namespace kv6420::server {

class CardWorker {
 public:
  explicit CardWorker(core::Session& session);

  void Submit(uint64_t client, Job job) { thread_.Submit({client, std::move(job)}); }

  struct Done {
    uint64_t client;
    Reply reply;
  };
  std::vector<Done> TakeDone() { return thread_.TakeDone(); }
  // Readable while finished jobs wait to be taken.
  int fd() const { return thread_.fd(); }

  // Drops the jobs that have not started, lets the running one finish and
  // joins the thread. The session is the caller's again afterwards.
  void Stop() { thread_.Stop(); }

 private:
  WorkerThread<std::pair<uint64_t, Job>, Done> thread_;
};

}  // namespace kv6420::server

#endif
