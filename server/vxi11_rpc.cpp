/*
 * Serves the VXI-11 remote procedures over TCP and turns them into calls on Vxi11Links. Start
 * binds the sockets, makes the core port findable and starts the accept loop, which gives an
 * allowed connection its own thread. That thread waits for a call, HandleCall decodes it, and
 * rpcgen's dispatch enters one of the extern "C" procedures at the end, which finds its connection
 * through the thread-local current. Where no rpcbind takes the registration, a small portmapper is
 * answered here too. Stop wakes the threads through a pipe and socket shutdowns, then joins them
 * before closing the listeners.
 */
#include "server/vxi11_rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "server/server.h"
#include "server/sockets.h"

// The rpcgen header last: it names the procedures as macros.
#include <rpc/pmap_clnt.h>
#include <rpc/pmap_prot.h>
#include <rpc/svc_auth.h>

#include "vxi11.h"

// rpcgen's dispatch functions (vxi11_svc.c); its header does not declare them.
extern "C" void device_core_1(svc_req*, SVCXPRT*);
extern "C" void device_async_1(svc_req*, SVCXPRT*);

namespace kv6420::server {
namespace {

// XDR routines as the one pointer type libtirpc takes them as.
template <class F>
xdrproc_t Xdr(F f) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// The largest device_write data we announce (and decode: vxi11.x). pyvisa-py
// sends a message in pieces this long; a 1,048,448-sample download is one.
constexpr unsigned long kMaxRecvSize = VXI11_MAX_RECV;
// The transport's record buffers, each way.
constexpr u_int kBuffer = 1u << 20;

// The connection a procedure runs for: one thread each.
struct Connection {
  Vxi11Rpc* rpc = nullptr;
  std::string peer;
  std::vector<int32_t> links;  // created here, destroyed when it drops
  std::string read_data;       // device_read's reply data, until sent
};
// The procedures get no context argument from rpcgen, so this is how they reach their connection.
// It is set only while ServeConnection runs: on the accept loop's thread, which answers UDP
// portmapper calls, it is null, and Portmapper therefore uses pmap_owner instead.
thread_local Connection* current = nullptr;

using Dispatch = void (*)(svc_req*, SVCXPRT*);

// One call taken off the transport and dispatched; false once the
// transport is dead. libtirpc decodes the call and its credentials.
bool HandleCall(SVCXPRT* xprt, rpcprog_t program, Dispatch dispatch) {
  // Repeats while the transport still holds buffered requests (XPRT_MOREREQS). Those bytes have
  // already left the socket, so the caller's poll would not report them and a client's second call
  // could sit unanswered.
  do {
    rpc_msg msg{};
    svc_req request{};
    // One buffer in three equal parts: raw credentials, verifier, and the decoded form that
    // authentication writes to rq_clntcred. It must outlive the dispatch, as the request points
    // into it.
    char cred[3 * MAX_AUTH_BYTES];
    msg.rm_call.cb_cred.oa_base = cred;
    msg.rm_call.cb_verf.oa_base = cred + MAX_AUTH_BYTES;
    request.rq_clntcred = cred + 2 * MAX_AUTH_BYTES;
    if (SVC_RECV(xprt, &msg)) {
      request.rq_xprt = xprt;
      request.rq_prog = msg.rm_call.cb_prog;
      request.rq_vers = msg.rm_call.cb_vers;
      request.rq_proc = msg.rm_call.cb_proc;
      request.rq_cred = msg.rm_call.cb_cred;
      // Checked in order: credentials, program, version. Each failure gets its own RPC error
      // reply, so the client is not left waiting. The accepted version is PMAPVERS for the
      // portmapper and 1 for the two VXI-11 channels, sent as both the low and the high bound on a
      // mismatch.
      const auth_stat why = _authenticate(&request, &msg);
      if (why != AUTH_OK) svcerr_auth(xprt, why);
      else if (request.rq_prog != program) svcerr_noprog(xprt);
      else if (request.rq_vers != (program == PMAPPROG ? PMAPVERS : 1))
        svcerr_progvers(xprt, program == PMAPPROG ? PMAPVERS : 1, program == PMAPPROG ? PMAPVERS : 1);
      else dispatch(&request, xprt);
    }
    const xprt_stat stat = SVC_STAT(xprt);
    if (stat == XPRT_DIED) return false;
    if (stat != XPRT_MOREREQS) return true;
  } while (true);
}

// Our own portmapper (version 2): GETPORT and DUMP answer for the core
// channel and for itself; SET and UNSET are refused, as nothing else here
// registers.
Vxi11Rpc* pmap_owner = nullptr;

void Portmapper(svc_req* request, SVCXPRT* xprt) {
  Vxi11Rpc& rpc = *pmap_owner;
  // A UDP caller outside the allowed addresses gets no answer (TCP ones
  // are refused when they connect).
  if (const netbuf* caller = svc_getrpccaller(xprt); caller && caller->buf) {
    sockaddr_storage a{};
    // The copy is capped at the size of the storage, and the rest stays zero when the caller's
    // address is shorter.
    std::memcpy(&a, caller->buf, std::min<size_t>(caller->len, sizeof a));
    if (!Allowed(rpc.allow(), a)) return;
  }
  // Zeroed, so the last entry's null pml_next ends the list that DUMP sends. The abort channel is
  // not listed: clients learn its port from create_link's reply.
  pmaplist maps[3] = {};
  maps[0].pml_map = {DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP, rpc.core_port()};
  maps[1].pml_map = {PMAPPROG, PMAPVERS, IPPROTO_TCP, rpc.portmapper_port()};
  maps[2].pml_map = {PMAPPROG, PMAPVERS, IPPROTO_UDP, rpc.portmapper_port()};
  maps[0].pml_next = &maps[1];
  maps[1].pml_next = &maps[2];
  switch (request->rq_proc) {
    case PMAPPROC_NULL:
      svc_sendreply(xprt, Xdr(xdr_void), nullptr);
      return;
    case PMAPPROC_GETPORT: {
      pmap asked{};
      if (!svc_getargs(xprt, Xdr(xdr_pmap), reinterpret_cast<caddr_t>(&asked))) {
        svcerr_decode(xprt);
        return;
      }
      // Port 0 is the protocol's answer for "not registered". Asking for DEVICE_CORE over TCP
      // gives the core port; the same program over UDP matches no entry and gives 0.
      u_long port = 0;
      for (const pmaplist& m : maps)
        if (m.pml_map.pm_prog == asked.pm_prog && m.pml_map.pm_vers == asked.pm_vers &&
            m.pml_map.pm_prot == asked.pm_prot)
          port = m.pml_map.pm_port;
      svc_sendreply(xprt, Xdr(xdr_u_long), reinterpret_cast<caddr_t>(&port));
      return;
    }
    case PMAPPROC_DUMP: {
      // xdr_pmaplist takes the address of the head pointer, not of the first entry. The list may
      // live on the stack because the reply is encoded before svc_sendreply returns.
      pmaplist* head = &maps[0];
      svc_sendreply(xprt, Xdr(xdr_pmaplist), reinterpret_cast<caddr_t>(&head));
      return;
    }
    case PMAPPROC_SET:
    case PMAPPROC_UNSET: {
      // Decoded although the values are not used, so that a malformed request gets a decode error
      // and a well-formed one gets FALSE.
      pmap asked{};
      if (!svc_getargs(xprt, Xdr(xdr_pmap), reinterpret_cast<caddr_t>(&asked))) {
        svcerr_decode(xprt);
        return;
      }
      bool_t no = FALSE;
      svc_sendreply(xprt, Xdr(xdr_bool), reinterpret_cast<caddr_t>(&no));
      return;
    }
    default:
      svcerr_noproc(xprt);
  }
}

}  // namespace

Vxi11Rpc::Vxi11Rpc(Vxi11Links& links, Vxi11Options options) : links_(links), options_(std::move(options)) {}

Vxi11Rpc::~Vxi11Rpc() { Stop(); }

// False, with *error set, when a VXI-11 socket or the stop pipe cannot be had. Failing to map the
// port is only logged, since a client that is given the port can still connect.
bool Vxi11Rpc::Start(std::string* error) {
  std::string why;
  core_fd_ = BoundSocket(options_.host, options_.port, SOCK_STREAM, &core_port_, &why);
  if (core_fd_ < 0) {
    *error = "cannot serve VXI-11 on " + why;
    return false;
  }
  // Port 0 lets the system choose a free one; abort_port_ receives it for create_link to pass on.
  abort_fd_ = BoundSocket(options_.host, 0, SOCK_STREAM, &abort_port_, &why);
  if (abort_fd_ < 0) {
    *error = "cannot serve the VXI-11 abort channel on " + why;
    return false;
  }
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // The system's rpcbind first: then every RPC service on the host is
  // found in one place.
  if (options_.map_port) {
    // A mapping left from an earlier run would make pmap_set fail if its port differs, so it is
    // removed first.
    pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
    registered_ = pmap_set(DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP, core_port_);
  }
  if (!options_.map_port) {
    Log("VXI-11 on %s port %u, not mapped", options_.host.c_str(), core_port_);
  } else if (registered_) {
    Log("VXI-11 on %s port %u, registered with rpcbind", options_.host.c_str(), core_port_);
  } else {
    uint16_t port = 0;
    std::string tcp_why, udp_why;
    pmap_tcp_fd_ = BoundSocket(options_.host, options_.portmapper_port, SOCK_STREAM, &port, &tcp_why);
    pmap_udp_fd_ = BoundSocket(options_.host, options_.portmapper_port, SOCK_DGRAM, &port, &udp_why);
    // Both or neither: with only one of the two bound, the other is closed again and the
    // portmapper is not served.
    if (pmap_tcp_fd_ >= 0 && pmap_udp_fd_ >= 0) {
      own_pmap_ = true;
      // Set before the accept thread starts, as Portmapper reads it without a lock.
      pmap_owner = this;
      Log("VXI-11 on %s port %u; no rpcbind runs: serving the portmapper on port %u (UDP and TCP)",
          options_.host.c_str(), core_port_, options_.portmapper_port);
    } else {
      const std::string& reason = pmap_tcp_fd_ < 0 ? tcp_why : udp_why;
      if (pmap_tcp_fd_ >= 0) close(pmap_tcp_fd_);
      if (pmap_udp_fd_ >= 0) close(pmap_udp_fd_);
      pmap_tcp_fd_ = pmap_udp_fd_ = -1;
      Log("VXI-11 on %s port %u; no rpcbind runs and the portmapper's port cannot be served (%s): "
          "clients must be given the port",
          options_.host.c_str(), core_port_, reason.c_str());
    }
  }
  // Started last, since the loop reads the descriptors without a lock. A joinable acceptor_ is
  // also what tells Stop that there is something to stop.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Vxi11Rpc::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing.
  if (!acceptor_.joinable()) return;
  // Must come before the joins: a connection's thread may be waiting inside a link operation,
  // where neither the pipe nor a socket shutdown reaches it.
  links_.Shutdown();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Ends a read that is blocked in the middle of a record; such a thread is not in poll and
    // would not see the pipe.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Nobody reads this byte, so the pipe stays readable and the one write wakes all threads that
  // poll it, now or later.
  const char byte = 1;
  (void)!write(stop_pipe_[1], &byte, 1);
  // The acceptor goes first: after it no worker can be added or erased, so workers_ is walked
  // without the mutex. Holding it here would deadlock, as a worker takes it to finish.
  acceptor_.join();
  for (Worker& w : workers_) w.thread.join();
  workers_.clear();
  if (registered_) pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
  // The UDP socket is not in this list because its transport belongs to the accept loop, which
  // destroys it on the way out.
  for (int fd : {core_fd_, abort_fd_, pmap_tcp_fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) close(fd);
  core_fd_ = abort_fd_ = pmap_tcp_fd_ = -1;
}

void Vxi11Rpc::AcceptLoop() {
  SVCXPRT* udp = nullptr;
  // UDP calls are answered on this thread, between accepts; there is no connection to give a
  // thread to.
  if (pmap_udp_fd_ >= 0) udp = svc_dg_create(pmap_udp_fd_, 0, 0);
  for (;;) {
    // Rebuilt each turn with fixed places: 0 stop, 1 core, 2 abort. The optional portmapper
    // sockets follow from 3 on and are told apart by descriptor, not by index.
    std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {core_fd_, POLLIN, 0}, {abort_fd_, POLLIN, 0}};
    if (pmap_tcp_fd_ >= 0) fds.push_back({pmap_tcp_fd_, POLLIN, 0});
    if (udp) fds.push_back({pmap_udp_fd_, POLLIN, 0});
    // An interrupted poll leaves the revents at zero, so the turn falls through and polls again.
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) Accept(core_fd_, Channel::kCore);
    if (fds[2].revents & POLLIN) Accept(abort_fd_, Channel::kAbort);
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (fds[i].fd == pmap_tcp_fd_) Accept(pmap_tcp_fd_, Channel::kPortmapper);
      else HandleCall(udp, PMAPPROG, Portmapper);
    }
    // Threads of connections that ended are joined as we go.
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Joining under the mutex cannot deadlock: done is set under that same mutex as the thread's
      // last step, so once it is seen here the thread needs the lock no more.
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (udp) SVC_DESTROY(udp);  // closes its socket
  pmap_udp_fd_ = -1;
}

void Vxi11Rpc::Accept(int listener, Channel channel) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Checked before a thread is started or a byte is read.
  if (!Allowed(options_.allow, peer)) {
    Log("VXI-11: refused %s: not in the allowed addresses", AddressText(peer).c_str());
    close(fd);
    return;
  }
  const int one = 1;
  // Replies are often a few bytes; without this they could be held back to be merged with later
  // data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Held to the end of the function. Testing stopping_ and inserting the descriptor under one lock
  // means Stop either finds it in open_fds_ or this call sees the flag. It also keeps a very short
  // connection from setting done before w.thread is assigned.
  std::lock_guard lock(mutex_);
  if (stopping_) {
    close(fd);
    return;
  }
  open_fds_.insert(fd);
  Worker& w = workers_.emplace_back();
  // Captures its own entry by reference, so entries of workers_ must stay in place while others
  // are added or erased.
  w.thread = std::thread([this, fd, channel, name = AddressText(peer), &w] {
    ServeConnection(fd, channel, name);
    std::lock_guard lock(mutex_);
    w.done = true;
  });
}

void Vxi11Rpc::ServeConnection(int fd, Channel channel, std::string peer) {
  Connection connection;
  connection.rpc = this;
  connection.peer = std::move(peer);
  current = &connection;
  // Large buffers: a 2 MiB write arrives in few reads.
  SVCXPRT* xprt = svc_fd_create(fd, kBuffer, kBuffer);
  const rpcprog_t program = channel == Channel::kCore    ? DEVICE_CORE
                            : channel == Channel::kAbort ? DEVICE_ASYNC
                                                         : PMAPPROG;
  const Dispatch dispatch = channel == Channel::kCore    ? device_core_1
                            : channel == Channel::kAbort ? device_async_1
                                                         : Portmapper;
  if (xprt) {
    for (;;) {
      // The stop pipe is watched beside the socket because the poll has no timeout.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
      // Any event counts, not just POLLIN: on a hang-up or error HandleCall's receive fails and
      // reports the transport dead, which ends the loop.
      if (fds[0].revents && !HandleCall(xprt, program, dispatch)) break;
    }
  }
  // A connection that drops takes its links with it (and their lock).
  for (int32_t link : connection.links) links_.Destroy(link);
  {
    // Taken out before the descriptor is closed. Otherwise its number could be reused and Stop
    // would shut down an unrelated socket.
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
  }
  if (xprt) SVC_DESTROY(xprt);  // closes fd
  else close(fd);
  current = nullptr;
}

}  // namespace kv6420::server

// ---- the procedures rpcgen's dispatch calls, on the connection's thread

using kv6420::server::current;
namespace vx = kv6420::server::vxi11;

extern "C" {

// A missing device name becomes "", which Create refuses with kNotAccessible. With lockDevice set,
// the call may wait up to lock_timeout for the instrument's lock.
bool_t create_link_1_svc(Create_LinkParms* in, Create_LinkResp* out, svc_req*) {
  int32_t link = 0;
  out->error = current->rpc->links().Create(current->peer, in->device ? in->device : "", in->lockDevice,
                                            in->lock_timeout, &link);
  out->lid = link;
  out->abortPort = current->rpc->abort_port();
  out->maxRecvSize = kv6420::server::kMaxRecvSize;
  // Only links that were really created are noted, for ServeConnection to destroy when the
  // connection ends.
  if (out->error == vx::kNoError) current->links.push_back(link);
  return TRUE;
}

bool_t destroy_link_1_svc(Device_Link* in, Device_Error* out, svc_req*) {
  out->error = current->rpc->links().Destroy(static_cast<int32_t>(*in));
  // Forgotten here so that the end of the connection does not destroy it a second time.
  std::erase(current->links, static_cast<int32_t>(*in));
  return TRUE;
}

bool_t device_write_1_svc(Device_WriteParms* in, Device_WriteResp* out, svc_req*) {
  out->error = current->rpc->links().Write(static_cast<int32_t>(in->lid),
                                           std::string_view(in->data.data_val, in->data.data_len),
                                           static_cast<int32_t>(in->flags), in->io_timeout, in->lock_timeout);
  // Write takes all of the data or none, so the size is never partial: a 100-byte piece answers
  // 100 on success and 0 when, say, another client holds the lock.
  out->size = out->error == vx::kNoError ? in->data.data_len : 0;
  return TRUE;
}

bool_t device_read_1_svc(Device_ReadParms* in, Device_ReadResp* out, svc_req*) {
  int32_t reason = 0;
  out->error = current->rpc->links().Read(static_cast<int32_t>(in->lid), in->requestSize,
                                          static_cast<int32_t>(in->flags), in->termChar, in->io_timeout,
                                          in->lock_timeout, &current->read_data, &reason);
  out->reason = reason;
  out->data.data_val = current->read_data.data();
  out->data.data_len = static_cast<u_int>(current->read_data.size());
  return TRUE;
}

bool_t device_readstb_1_svc(Device_GenericParms* in, Device_ReadStbResp* out, svc_req*) {
  uint8_t stb = 0;
  out->error = current->rpc->links().ReadStb(static_cast<int32_t>(in->lid), static_cast<int32_t>(in->flags),
                                             in->lock_timeout, &stb);
  out->stb = stb;
  return TRUE;
}

bool_t device_trigger_1_svc(Device_GenericParms* in, Device_Error* out, svc_req*) {
  // Trigger takes the lock timeout before the I/O timeout, the reverse of Write. Both are plain
  // uint32_t, so a swap would compile unnoticed.
  out->error = current->rpc->links().Trigger(static_cast<int32_t>(in->lid), static_cast<int32_t>(in->flags),
                                             in->lock_timeout, in->io_timeout);
  return TRUE;
}

bool_t device_clear_1_svc(Device_GenericParms* in, Device_Error* out, svc_req*) {
  out->error = current->rpc->links().Clear(static_cast<int32_t>(in->lid), static_cast<int32_t>(in->flags),
                                           in->lock_timeout);
  return TRUE;
}

bool_t device_remote_1_svc(Device_GenericParms* in, Device_Error* out, svc_req*) {
  out->error = current->rpc->links().RemoteLocal(static_cast<int32_t>(in->lid), static_cast<int32_t>(in->flags),
                                                 in->lock_timeout);
  return TRUE;
}

bool_t device_local_1_svc(Device_GenericParms* in, Device_Error* out, svc_req*) {
  out->error = current->rpc->links().RemoteLocal(static_cast<int32_t>(in->lid), static_cast<int32_t>(in->flags),
                                                 in->lock_timeout);
  return TRUE;
}

bool_t device_lock_1_svc(Device_LockParms* in, Device_Error* out, svc_req*) {
  // The timeout counts only with kWaitLock in the flags: 5000 then waits up to five seconds for
  // the holder to let go, while without the flag a held lock gives kLockedByAnother at once.
  out->error = current->rpc->links().Lock(static_cast<int32_t>(in->lid), static_cast<int32_t>(in->flags),
                                          in->lock_timeout);
  return TRUE;
}

bool_t device_unlock_1_svc(Device_Link* in, Device_Error* out, svc_req*) {
  // Gives kNoLockHeld unless this very link holds the lock; a lock held by another client is left
  // alone.
  out->error = current->rpc->links().Unlock(static_cast<int32_t>(*in));
  return TRUE;
}

// Service requests and the interrupt channel are not offered: nothing here
// raises one.
bool_t device_enable_srq_1_svc(Device_EnableSrqParms* in, Device_Error* out, svc_req*) {
  // Switching requests off succeeds, as they are never on.
  out->error = in->enable ? vx::kNotSupported : vx::kNoError;
  return TRUE;
}

bool_t create_intr_chan_1_svc(Device_RemoteFunc*, Device_Error* out, svc_req*) {
  out->error = vx::kNotSupported;
  return TRUE;
}

bool_t destroy_intr_chan_1_svc(void*, Device_Error* out, svc_req*) {
  out->error = 6;  // channel not established
  return TRUE;
}

bool_t device_docmd_1_svc(Device_DocmdParms*, Device_DocmdResp* out, svc_req*) {
  out->error = vx::kNotSupported;
  // The reply is encoded even with an error, so the length and pointer must describe empty data.
  out->data_out.data_out_len = 0;
  out->data_out.data_out_val = nullptr;
  return TRUE;
}

bool_t device_abort_1_svc(Device_Link* in, Device_Error* out, svc_req*) {
  // Arrives on the abort channel's own connection, because the core connection's thread is busy in
  // the operation to be ended. The waiting step sees the raised count on its next try and ends
  // with kAbort. With nothing waiting it has no effect: a later operation notes the new count as
  // its start.
  out->error = current->rpc->links().Abort(static_cast<int32_t>(*in));
  return TRUE;
}

// Replies point at the connection's own buffers: nothing to free.
int device_core_1_freeresult(SVCXPRT*, xdrproc_t, caddr_t) { return 1; }
int device_async_1_freeresult(SVCXPRT*, xdrproc_t, caddr_t) { return 1; }

}  // extern "C"
