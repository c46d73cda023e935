// The thread that runs a connection's large messages: parsing and checking a
// block of tens of megabytes (a sequence's JSON, a channel's samples as a
// list) takes long enough to stall every other connection if the network
// thread did it. While a client is here the network thread leaves it alone:
// it neither feeds it bytes nor runs its commands nor drops it.
#ifndef KV6420_SERVER_MESSAGE_WORKER_H
#define KV6420_SERVER_MESSAGE_WORKER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/instrument.h"

namespace kv6420::server {

class MessageWorker {
 public:
  MessageWorker();
  ~MessageWorker();  // lets the running message finish, drops the rest
  MessageWorker(const MessageWorker&) = delete;
  MessageWorker& operator=(const MessageWorker&) = delete;

  // Runs client->Next() here; the client is this thread's until its Done
  // has been taken.
  void Submit(uint64_t id, Client* client);

  struct Done {
    uint64_t id;
    std::optional<Job> job;  // the card job the messages reached, if any
  };
  std::vector<Done> TakeDone();
  // Readable while finished runs wait to be taken.
  int fd() const { return event_fd_; }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<uint64_t, Client*>> queue_;
  std::vector<Done> done_;
  bool stopping_ = false;
  int event_fd_ = -1;
  std::thread thread_;
};

}  // namespace kv6420::server

#endif
