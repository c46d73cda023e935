// VXI-11 over ONC RPC (libtirpc): the core channel's and the abort channel's
// listeners, one thread a TCP connection that decodes calls with the rpcgen
// routines and hands them to the links (vxi11_links.h), and the port
// mapping: registered with the system's rpcbind when it runs, else a
// portmapper of our own on port 111 (UDP and TCP) where that may be bound.
#ifndef KV6420_SERVER_VXI11_RPC_H
#define KV6420_SERVER_VXI11_RPC_H

#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "server/vxi11_links.h"

namespace kv6420::server {

struct Vxi11Options {
  std::string host = "127.0.0.1";  // the core, abort and portmapper sockets' address
  uint16_t port = 0;               // the core channel's; 0: one the system picks
  uint16_t portmapper_port = 111;  // where our own portmapper serves, without rpcbind
  bool map_port = true;            // false: neither rpcbind nor our own (clients know the port)
  size_t max_links = 16;
  std::vector<Cidr> allow;  // the SCPI socket's allow list, for every channel
};

class Vxi11Rpc {
 public:
  Vxi11Rpc(Vxi11Links& links, Vxi11Options options);
  ~Vxi11Rpc();  // Stop()
  Vxi11Rpc(const Vxi11Rpc&) = delete;
  Vxi11Rpc& operator=(const Vxi11Rpc&) = delete;

  // Binds the channels and sets up the port mapping; false (and why) when a
  // channel cannot be bound. How the port is found is logged.
  bool Start(std::string* error);
  uint16_t core_port() const { return core_port_; }
  uint16_t abort_port() const { return abort_port_; }
  // Our own portmapper's port, 0 when rpcbind maps (or nothing does).
  uint16_t portmapper_port() const { return own_pmap_ ? options_.portmapper_port : 0; }
  // Unregisters, closes every connection (their links are destroyed) and
  // joins the threads.
  void Stop();

  // What the RPC procedures reach, on the connection's thread.
  Vxi11Links& links() { return links_; }
  const std::vector<Cidr>& allow() const { return options_.allow; }

 private:
  enum class Channel { kCore, kAbort, kPortmapper };
  void AcceptLoop();
  void Accept(int listener, Channel channel);
  void ServeConnection(int fd, Channel channel, std::string peer);

  Vxi11Links& links_;
  Vxi11Options options_;
  int core_fd_ = -1, abort_fd_ = -1, pmap_tcp_fd_ = -1, pmap_udp_fd_ = -1;
  uint16_t core_port_ = 0, abort_port_ = 0;
  bool registered_ = false, own_pmap_ = false;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::mutex mutex_;
  std::list<Worker> workers_;
  std::set<int> open_fds_;
  bool stopping_ = false;
};

}  // namespace kv6420::server

#endif
