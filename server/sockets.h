// A socket bound (and, for TCP, listening) on host:port, for the services
// beside the SCPI socket.
#ifndef KV6420_SERVER_SOCKETS_H
#define KV6420_SERVER_SOCKETS_H

#include <cstdint>
#include <string>

namespace kv6420::server {

// type: SOCK_STREAM or SOCK_DGRAM. The descriptor (close-on-exec), with the
// port bound in *bound; -1 and why in *error when it cannot be bound.
int BoundSocket(const std::string& host, uint16_t port, int type, uint16_t* bound, std::string* error);

}  // namespace kv6420::server

#endif
