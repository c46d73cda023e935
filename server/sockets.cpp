/*
 * Resolves a host and port, opens a socket on the first address found, binds it and, for
 * SOCK_STREAM, listens, then reports the port it really got.
 */
#include "server/sockets.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv6420::server {

int BoundSocket(const std::string& host, uint16_t port, int type, uint16_t* bound, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // With AI_PASSIVE a null host means the wildcard address, so an empty host binds every
  // interface.
  const int r = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (r != 0) {
    *error = host + ":" + service + ": " + gai_strerror(r);
    return -1;
  }
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 ||
      (type == SOCK_STREAM && listen(fd, 16) != 0)) {
    *error = host + ":" + service + ": " + std::strerror(errno);
    // The message is built before this close, which may overwrite errno.
    if (fd >= 0) close(fd);
    freeaddrinfo(found);
    return -1;
  }
  freeaddrinfo(found);
  // For port 0 the system picks the port, so the number is read back from the socket, not taken
  // from the argument.
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *bound = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  return fd;
}

}  // namespace kv6420::server
