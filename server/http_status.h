// The instrument's web pages (libmicrohttpd): /lxi/identification, the LXI
// identification document; / , the welcome page with one section a card;
// /status.json, what that section shows, which the page polls so it
// follows the cards without a reload. Read-only: no request reaches a card.
// The cards' state comes from a snapshot job on the card worker, made when
// a page first asks and again after card work while one looks (at most once
// a second); with no page looking, the cards are left alone.
#ifndef KV6420_SERVER_HTTP_STATUS_H
#define KV6420_SERVER_HTTP_STATUS_H

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/lan_identity.h"
#include "server/server.h"
#include "server/service.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kv6420::server {

class HttpStatus : public Service {
 public:
  // `allow`: the SCPI socket's allow list; others get no page.
  HttpStatus(Instrument& instrument, std::vector<Endpoint> listen, std::vector<Cidr> allow);
  ~HttpStatus() override;  // Stop()

  // Binds every address; false (and why) when one cannot be bound.
  bool Listen(std::string* error);
  // The bound addresses ("127.0.0.1:8080").
  const std::vector<std::string>& Addresses() const { return bound_; }
  // Starts serving; the identity is what the pages tell.
  void Start(LanIdentity identity);
  void Stop();

  // ---- the network thread (Service)
  int fd() const override { return event_fd_; }
  void Serve(CardWorker& worker) override;
  bool Complete(uint64_t client, Reply& reply) override;
  void JobDone(uint64_t client) override;

  // ---- what the pages are made of (also for the tests)
  std::string IdentificationXml() const;
  std::string WelcomeHtml() const;
  std::string StatusJson() const;

 private:
  using Clock = std::chrono::steady_clock;
  static int Admit(void* self, const sockaddr* peer, socklen_t length);
  static int Answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                    const char* version, const char* upload, size_t* upload_size, void** state);

  Instrument& instrument_;
  std::vector<Endpoint> listen_;
  std::vector<Cidr> allow_;
  std::vector<int> fds_;
  std::vector<std::string> bound_;
  std::vector<MHD_Daemon*> daemons_;
  LanIdentity identity_;
  int event_fd_ = -1;

  // Network thread only.
  const uint64_t client_;
  bool dirty_ = true, in_flight_ = false;
  Clock::time_point last_snapshot_{};
  Clock::duration snapshot_took_{};  // the last snapshot's time on the card worker

  // Shared with the HTTP threads.
  mutable std::mutex mutex_;
  // Each slot's program and picture from the last snapshot (empty before
  // the first); the settings the page was last given.
  std::array<std::string, 4> memory_json_;
  mutable std::string shown_settings_;
  mutable uint64_t generation_ = 0;
  std::atomic<int64_t> last_view_{0};  // steady clock, ms
};

}  // namespace kv6420::server

#endif
