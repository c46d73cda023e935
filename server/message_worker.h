// The thread that runs a connection's large messages: parsing and checking a
// block of tens of megabytes (a sequence's JSON, a channel's samples as a
// list) takes long enough to stall every other connection if the network
// thread did it. While a client is here the network thread leaves it alone:
// it neither feeds it bytes nor runs its commands nor drops it.
#ifndef KV6420_SERVER_MESSAGE_WORKER_H
#define KV6420_SERVER_MESSAGE_WORKER_H

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "server/instrument.h"
#include "server/worker_thread.h"

namespace kv6420::server {

// Destroyed, it lets the running message finish and drops the rest.
class MessageWorker {
 public:
  MessageWorker();

  // Runs client->Next() here; the client is this thread's until its Done
  // has been taken.
  void Submit(uint64_t id, Client* client) { thread_.Submit({id, client}); }

  struct Done {
    uint64_t id;
    std::optional<Job> job;  // the card job the messages reached, if any
  };
  std::vector<Done> TakeDone() { return thread_.TakeDone(); }
  // Readable while finished runs wait to be taken.
  int fd() const { return thread_.fd(); }

 private:
  WorkerThread<std::pair<uint64_t, Client*>, Done> thread_;
};

}  // namespace kv6420::server

#endif
