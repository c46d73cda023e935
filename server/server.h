// The network side: listening sockets, the allow list, connections, idle
// time-outs and message deadlines, and one poll loop on one thread that
// feeds each connection's bytes to its SCPI client, runs its commands (large
// messages on the message worker), hands card jobs to the card worker and
// sends the responses back. A connection's commands wait while its unsent
// output is over the backlog, so a client that never reads holds at most a
// response or two. Plain POSIX sockets: the loop needs nothing an event
// framework would add, and reads, back-pressure and time-outs stay explicit.
#ifndef KV6420_SERVER_SERVER_H
#define KV6420_SERVER_SERVER_H

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/card_worker.h"
#include "server/instrument.h"
#include "server/message_worker.h"
#include "server/service.h"

namespace kv6420::server {

// A listening address: "127.0.0.1:5025", "[::]:5025", "localhost:0".
struct Endpoint {
  std::string host;
  uint16_t port = 0;
};
std::optional<Endpoint> ParseEndpoint(std::string_view text);

// An address range "192.168.1.0/24", "10.0.0.7", "fd00::/8".
struct Cidr {
  int family = 0;  // AF_INET or AF_INET6
  uint8_t bytes[16] = {};
  int prefix = 0;
};
std::optional<Cidr> ParseCidr(std::string_view text);
// Whether the peer lies in one of the ranges (an IPv4 peer reached through
// an IPv6 socket counts as IPv4). An empty list allows everyone.
bool Allowed(const std::vector<Cidr>& allow, const sockaddr_storage& peer);
// "127.0.0.1:40312", "[::1]:40312".
std::string AddressText(const sockaddr_storage& address);

struct ServerOptions {
  std::vector<Endpoint> listen;
  std::vector<Cidr> allow;
  std::chrono::milliseconds idle_timeout{600000};  // 0: never
  size_t max_clients = 16;
  // A message must be whole this long after its first byte, and a second
  // more for each MiB it holds, however its bytes trickle in; a connection
  // that misses it is closed. 0: no deadline.
  std::chrono::milliseconds message_timeout{10000};
};

class Server {
 public:
  Server(Instrument& instrument, CardWorker& worker, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every listening address; false (and why) when one cannot be bound.
  bool Listen(std::string* error);
  // The bound addresses, with the ports the system chose for port 0.
  std::vector<std::string> Addresses() const;
  // Served on the loop's thread beside the connections; kept by the caller.
  void Attach(Service* service) { services_.push_back(service); }
  // Serves until stop_fd becomes readable.
  void Run(int stop_fd);

 private:
  struct Connection;
  using Clock = std::chrono::steady_clock;

  void Accept(int listener);
  void Receive(Connection& c);
  void Send(Connection& c);
  void Pump(Connection& c);
  bool WantsInput(const Connection& c) const;
  // Its next command may run now: no job out, and its backlog under the limit.
  bool Runnable(const Connection& c) const;
  size_t Unsent(const Connection& c) const;
  // When the message a connection is receiving must be whole.
  Clock::time_point Deadline(const Connection& c) const;
  bool Finished(const Connection& c) const;
  void Drop(uint64_t id, const char* why);

  Instrument& instrument_;
  CardWorker& worker_;
  ServerOptions options_;
  std::vector<int> listeners_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  // Declared after the connections, so it stops before their clients go.
  MessageWorker messages_;
  std::vector<Service*> services_;
};

// Messages to stderr, one line each, prefixed with the program's name.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kv6420::server

#endif
