// Another way in to the instrument beside the SCPI socket (VXI-11 links, the
// status page), run by the network loop on its thread: the only thread that
// touches the Instrument and the Clients.
#ifndef KV6420_SERVER_SERVICE_H
#define KV6420_SERVER_SERVICE_H

#include <cstdint>

#include "server/card_worker.h"
#include "server/instrument.h"

namespace kv6420::server {

class Service {
 public:
  virtual ~Service() = default;
  // Polled by the loop (-1: none); the loop turns when it is readable.
  virtual int fd() const { return -1; }
  // Every turn of the loop, after finished card jobs are handed back.
  virtual void Serve(CardWorker& worker) = 0;
  // A finished card job: true when it was one of this service's clients.
  virtual bool Complete(uint64_t client, Reply& reply) = 0;
  // Every finished card job, whoever's: the card may have changed.
  virtual void JobDone(uint64_t /*client*/) {}
};

}  // namespace kv6420::server

#endif
