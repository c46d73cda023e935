#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

namespace kv6420::server {
namespace {

// Bytes read from one connection per turn of the loop, so one fast sender
// cannot starve the others.
constexpr size_t kReadPerTurn = size_t{1} << 20;
// Text is read in modest pieces: the block data that arrives with a block's
// header is copied into the message, the rest of the block is read into it.
constexpr size_t kReadChunk = 32 * 1024;
// Past this much unsent output a connection is not read until it catches up.
constexpr size_t kOutputBacklog = size_t{8} << 20;
// Complete messages held per connection before it is read again.
constexpr size_t kWaitingMessages = 2;
// A message larger than this runs on the message worker.
constexpr size_t kInlineMessage = size_t{256} << 10;
// What a message's deadline grants for its size.
constexpr size_t kBytesPerSecond = size_t{1} << 20;

// Accepts -1, so error paths and destructors can pass a descriptor that was never opened.
void Close(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

void Log(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 characters is cut to fit the buffer.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "kv6420-scpi: %s\n", line);
}

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  // The last colon splits host from port, so "[::]:5025" gives "[::]" and "5025". An empty host
  // such as ":5025" is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  unsigned value = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port text must be digits: "80x" stops before the end and "-1" does not parse as
  // unsigned. Port 0 passes and leaves the choice to the system.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535)
    return std::nullopt;
  return Endpoint{std::string(host), static_cast<uint16_t>(value)};
}

std::optional<Cidr> ParseCidr(std::string_view text) {
  Cidr c;
  // Without a slash, find gives npos and substr takes the whole text, so a bare address keeps the
  // full prefix of 32 or 128 and matches one host.
  const size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  if (inet_pton(AF_INET, address.c_str(), c.bytes) == 1) {
    c.family = AF_INET;
    c.prefix = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), c.bytes) == 1) {
    c.family = AF_INET6;
    c.prefix = 128;
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    int value = -1;
    const auto r = std::from_chars(bits.data(), bits.data() + bits.size(), value);
    if (bits.empty() || r.ec != std::errc() || r.ptr != bits.data() + bits.size() || value < 0 || value > c.prefix)
      return std::nullopt;
    c.prefix = value;
  }
  return c;
}

bool Allowed(const std::vector<Cidr>& allow, const sockaddr_storage& peer) {
  if (allow.empty()) return true;
  int family = peer.ss_family;
  uint8_t bytes[16] = {};
  if (family == AF_INET) {
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
  } else if (family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    // An IPv4 peer on an IPv6 socket appears as ::ffff:a.b.c.d. Its last four bytes are compared
    // as IPv4, otherwise IPv4 ranges would not match it.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      family = AF_INET;
      std::memcpy(bytes, a6.s6_addr + 12, 4);
    } else {
      std::memcpy(bytes, a6.s6_addr, 16);
    }
  } else {
    return false;
  }
  for (const Cidr& c : allow) {
    if (c.family != family) continue;
    const int full = c.prefix / 8, rest = c.prefix % 8;
    if (std::memcmp(bytes, c.bytes, full) != 0) continue;
    // With rest 0 the next byte must not be read: for a /128, full is 16, one past the end of the
    // array.
    if (rest != 0) {
      const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
      if ((bytes[full] & mask) != (c.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  return "?";
}

struct Server::Connection {
  int fd = -1;
  std::unique_ptr<Client> client;
  std::string out;
  size_t sent = 0;
  bool eof = false;       // the peer sends no more
  bool broken = false;    // the peer can be written no more
  bool away = false;      // the client is with the message worker
  Clock::time_point last_activity;
  std::optional<Clock::time_point> message_began;  // the first byte of the message being received
  size_t message_bytes = 0;
  ~Connection() { Close(fd); }
};

Server::Server(Instrument& instrument, CardWorker& worker, ServerOptions options)
    : instrument_(instrument), worker_(worker), options_(std::move(options)) {}

Server::~Server() {
  for (int fd : listeners_) Close(fd);
}

bool Server::Listen(std::string* error) {
  for (const Endpoint& e : options_.listen) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(e.port);
    // Only the first address found is bound. With AI_PASSIVE, an empty host means all local
    // interfaces.
    const int r = getaddrinfo(e.host.empty() ? nullptr : e.host.c_str(), port.c_str(), &hints, &found);
    if (r != 0) {
      *error = "cannot listen on " + e.host + ":" + port + ": " + gai_strerror(r);
      return false;
    }
    // The listener must not block, because Accept keeps calling accept4 until it fails.
    const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The error text is built from errno before Close, which could overwrite it. Listeners opened
    // for earlier endpoints stay in listeners_ and are closed by the destructor.
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 16) != 0) {
      *error = "cannot listen on " + e.host + ":" + port + ": " + std::strerror(errno);
      Close(fd);
      freeaddrinfo(found);
      return false;
    }
    freeaddrinfo(found);
    listeners_.push_back(fd);
  }
  return true;
}

std::vector<std::string> Server::Addresses() const {
  std::vector<std::string> out;
  for (int fd : listeners_) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    // Asks the socket itself, since an endpoint given with port 0 only has its real port after
    // bind.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    out.push_back(AddressText(a));
  }
  return out;
}

void Server::Accept(int listener) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string name = AddressText(peer);
    if (!Allowed(options_.allow, peer)) {
      Log("refused %s: not in the allowed addresses", name.c_str());
      Close(fd);
      continue;
    }
    if (connections_.size() >= options_.max_clients) {
      Log("refused %s: %zu connections already", name.c_str(), connections_.size());
      Close(fd);
      continue;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    const uint64_t id = instrument_.NewClientId();
    c->client = std::make_unique<Client>(instrument_, id, name);
    c->last_activity = Clock::now();
    connections_.emplace(id, std::move(c));
    Log("connection %llu from %s", static_cast<unsigned long long>(id), name.c_str());
  }
}

size_t Server::Unsent(const Connection& c) const { return c.out.size() - c.sent + c.client->OutputBytes(); }

bool Server::WantsInput(const Connection& c) const {
  return !c.eof && !c.away && c.client->Waiting() < kWaitingMessages && Unsent(c) < kOutputBacklog;
}

Server::Clock::time_point Server::Deadline(const Connection& c) const {
  return *c.message_began + options_.message_timeout + std::chrono::seconds(c.message_bytes / kBytesPerSecond);
}

void Server::Receive(Connection& c) {
  static char buffer[kReadChunk];
  size_t total = 0;
  while (total < kReadPerTurn && WantsInput(c)) {
    // A block's data goes from the socket straight to its place in the
    // message; everything else through the framer.
    size_t room = 0;
    char* const into = c.client->BlockSpace(&room);
    const ssize_t n = into ? recv(c.fd, into, std::min(room, kReadPerTurn - total), 0)
                           : recv(c.fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      total += static_cast<size_t>(n);
      c.last_activity = Clock::now();
      const size_t waiting = c.client->Waiting();
      if (into) c.client->BlockReceived(static_cast<size_t>(n));
      else c.client->Feed(std::string_view(buffer, static_cast<size_t>(n)));
      // The clock of a message starts at its first byte; bytes that end one
      // and begin the next restart it, which is as near as it needs to be.
      if (!c.client->Partial()) {
        c.message_began.reset();
      } else if (!c.message_began || c.client->Waiting() > waiting) {
        c.message_began = c.last_activity;
        c.message_bytes = 0;
      }
      c.message_bytes += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // The peer closed (or reset) the connection: what it sent whole still
    // runs; a message it cut off never does.
    c.eof = true;
    if (n < 0) c.broken = true;
    if (c.client->Partial())
      Log("connection %llu from %s ended inside a message; that message is dropped",
          static_cast<unsigned long long>(c.client->id()), c.client->peer().c_str());
    return;
  }
}

void Server::Send(Connection& c) {
  while (c.sent < c.out.size() && !c.broken) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end the
    // process.
    const ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      c.last_activity = Clock::now();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    c.broken = true;
  }
  if (c.broken || c.sent == c.out.size()) {
    // Swapping with an empty string gives the memory back, which clear() need not do. Output for a
    // broken connection is thrown away here.
    std::string().swap(c.out);
    c.sent = 0;
  } else if (c.sent > (size_t{1} << 20) && c.sent > c.out.size() / 2) {
    // Removes sent bytes only when they are over 1 MiB and over half the buffer, so each erase
    // moves less than was sent: with 3 MiB held and 2 MiB sent, it moves 1 MiB.
    c.out.erase(0, c.sent);
    c.sent = 0;
  }
}

bool Server::Runnable(const Connection& c) const {
  return !c.away && !c.client->Busy() && c.client->Waiting() > 0 && Unsent(c) < kOutputBacklog;
}

void Server::Pump(Connection& c) {
  if (c.away) return;
  // Commands wait while the client has not read what is already waiting for
  // it: whatever it sends, it holds at most about one response more. The
  // send below can bring the backlog under the limit; then the commands go
  // on here, for the connection may not be polled again (nothing to send,
  // no input wanted) and nothing else would wake it.
  do {
    while (Runnable(c)) {
      if (c.client->NextBytes() > kInlineMessage) {
        c.away = true;
        messages_.Submit(c.client->id(), c.client.get());
        return;
      }
      std::optional<Job> job = c.client->Next(kInlineMessage);
      if (job) worker_.Submit(c.client->id(), std::move(*job));
      else if (c.client->NextBytes() <= kInlineMessage) break;
    }
    std::string out = c.client->TakeOutput();
    if (!out.empty() && !c.broken) {
      if (c.out.empty()) c.out = std::move(out);
      else c.out += out;
    }
    Send(c);
  } while (Runnable(c));
}

bool Server::Finished(const Connection& c) const {
  if (c.away || c.client->Busy() || c.client->Waiting() > 0) return false;
  return c.broken || (c.eof && c.sent == c.out.size());
}

void Server::Drop(uint64_t id, const char* why) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Log("connection %llu from %s closed: %s", static_cast<unsigned long long>(id), it->second->client->peer().c_str(),
      why);
  connections_.erase(it);
}

void Server::Run(int stop_fd) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    fds.push_back({stop_fd, POLLIN, 0});
    fds.push_back({worker_.fd(), POLLIN, 0});
    fds.push_back({messages_.fd(), POLLIN, 0});
    for (int l : listeners_) fds.push_back({l, POLLIN, 0});
    const size_t first_service = fds.size();
    for (Service* s : services_) fds.push_back({s->fd(), POLLIN, 0});
    const size_t first_connection = fds.size();
    auto timeout = std::chrono::milliseconds(-1);
    const Clock::time_point now = Clock::now();
    for (auto& [id, c] : connections_) {
      short events = 0;
      if (WantsInput(*c)) events |= POLLIN;
      if (c->sent < c->out.size()) events |= POLLOUT;
      // A connection that neither reads nor writes now is left out: a hang-up
      // would wake the loop again and again until its commands are done.
      if (events != 0) {
        fds.push_back({c->fd, events, 0});
        ids.push_back(id);
      }
      auto wake_at = [&](Clock::time_point at) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
        const auto wait = std::max(left, std::chrono::milliseconds(0)) + std::chrono::milliseconds(1);
        if (timeout.count() < 0 || wait < timeout) timeout = wait;
      };
      if (c->away) continue;
      // The deadline counts the time the server is ready for the message's
      // bytes: it starts over while the server itself holds them back.
      if (c->message_began && !WantsInput(*c)) c->message_began = now;
      if (options_.idle_timeout.count() > 0 && !c->client->Busy()) wake_at(c->last_activity + options_.idle_timeout);
      if (options_.message_timeout.count() > 0 && c->message_began) wake_at(Deadline(*c));
    }
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) {
      Log("poll failed: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents) {
      for (CardWorker::Done& done : worker_.TakeDone()) {
        for (Service* s : services_) s->JobDone(done.client);
        auto it = connections_.find(done.client);
        if (it == connections_.end()) {
          for (Service* s : services_)
            if (s->Complete(done.client, done.reply)) break;
          continue;  // or gone; its job still ran whole
        }
        it->second->client->Complete(std::move(done.reply));
        it->second->last_activity = Clock::now();
      }
    }
    if (fds[2].revents) {
      for (MessageWorker::Done& done : messages_.TakeDone()) {
        Connection& c = *connections_.at(done.id);  // never dropped while away
        c.away = false;
        c.last_activity = Clock::now();
        if (done.job) worker_.Submit(done.id, std::move(*done.job));
      }
    }
    for (size_t i = 3; i < first_service; ++i)
      if (fds[i].revents & POLLIN) Accept(fds[i].fd);
    for (Service* s : services_) s->Serve(worker_);
    for (size_t i = first_connection; i < fds.size(); ++i) {
      auto it = connections_.find(ids[i - first_connection]);
      if (it == connections_.end()) continue;
      Connection& c = *it->second;
      const short revents = fds[i].revents;
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        if (fds[i].events & POLLIN) Receive(c);
        else if (revents & POLLERR) c.broken = c.eof = true;
      }
      if (revents & POLLOUT) Send(c);
    }
    // Every connection runs what it has, in turn; each has at most one job out.
    const Clock::time_point after = Clock::now();
    std::vector<std::pair<uint64_t, const char*>> gone;
    for (auto& [id, c] : connections_) {
      Pump(*c);
      if (c->away) continue;
      if (Finished(*c)) {
        gone.emplace_back(id, c->broken ? "connection lost" : "closed by the client");
      } else if (options_.idle_timeout.count() > 0 && !c->client->Busy() &&
                 after - c->last_activity >= options_.idle_timeout) {
        gone.emplace_back(id, c->client->Partial() ? "idle inside a message; that message is dropped" : "idle");
      } else if (options_.message_timeout.count() > 0 && c->message_began && c->client->Partial() &&
                 after >= Deadline(*c)) {
        gone.emplace_back(id, "a message not whole in time after its first byte; that message is dropped");
      }
    }
    for (const auto& [id, why] : gone) Drop(id, why);
  }
}

}  // namespace kv6420::server
