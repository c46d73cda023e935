#include "server/http_status.h"

#include <microhttpd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/card_rules.h"
#include "core/decoder.h"
#include "core/sequence.h"
#include "server/http_page.h"
#include "server/sockets.h"

namespace kv6420::server {
namespace {

namespace rules = core::rules;

// How many samples a card's picture renders at most, and into how many
// columns (each the lowest and highest value in it).
constexpr int64_t kPictureSamples = int64_t{1} << 22;
constexpr int64_t kPictureColumns = 600;
// A page polls; the cards are read again after card work while one was
// looked at this recently, and no more often than every so long.
constexpr std::chrono::seconds kWatched{10};
constexpr std::chrono::seconds kSnapshotEvery{1};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* RunName(core::RunMode mode) {
  switch (mode) {
    case core::RunMode::kRunning:
      return "running";
    case core::RunMode::kExternalTrigger:
      return "waiting for the external trigger";
    default:
      return "stopped";
  }
}

// One pass of the program as the sequencer model plays it: up to the first
// return to where it started, or its stop, within kPictureSamples.
std::string Picture(const core::MemoryImage& image) {
  const core::Rendering r = core::RenderImage(image, kPictureSamples);
  int64_t pass = r.samples;
  int first = -1;
  bool wrapped = false;
  for (const core::PlayEvent& e : r.events) {
    if (e.kind == core::PlayEventKind::kStopped) {
      pass = e.sample;
      break;
    }
    if (e.kind != core::PlayEventKind::kSegmentEntered) continue;
    if (first < 0) {
      first = e.segment;
    } else if (e.segment == first && e.sample > 0) {
      pass = e.sample;
      wrapped = true;
      break;
    }
  }
  pass = std::min<int64_t>(pass, r.samples);
  std::string out = "{\"samples\":" + std::to_string(pass) + ",\"whole\":" +
                    (wrapped || pass < r.samples ? "true" : "false") + ",\"channels\":[";
  const int64_t columns = std::min<int64_t>(kPictureColumns, std::max<int64_t>(pass, 1));
  for (size_t ch = 0; ch < r.channels.size(); ++ch) {
    out += ch ? ",[" : "[";
    for (int64_t c = 0; c < columns && pass > 0; ++c) {
      const int64_t from = c * pass / columns, to = std::max(from + 1, (c + 1) * pass / columns);
      const auto [lo, hi] = std::minmax_element(r.channels[ch].begin() + from, r.channels[ch].begin() + to);
      out += (c ? "," : "") + std::to_string(*lo) + "," + std::to_string(*hi);
    }
    out += "]";
  }
  return out + "]}";
}

// A slot's settings, from the session's record: no card access, so they are
// always fresh.
std::string SettingsJson(const core::Session& s, int32_t slot) {
  const core::CardSettings c = s.Settings(slot);
  std::string out = "\"slot\":" + std::to_string(slot) + ",\"open\":" + (c.open ? "true" : "false");
  if (c.open)
    out += ",\"serial\":" + std::to_string(c.serial) + ",\"run\":\"" + RunName(c.mode) +
           "\",\"clock\":" + std::to_string(c.clock) + ",\"trigger\":\"" +
           (c.external_trigger ? "external" : "immediate") + "\"";
  return out;
}

constexpr char kSlotSeparator = '\x1e';  // between the slots' parts of a snapshot

// Runs on the card worker: every open slot's program and picture, read from
// its memory, the slots' parts separated by kSlotSeparator.
std::string MemoryJson(core::Session& s) {
  std::string out;
  for (int32_t slot = static_cast<int32_t>(rules::kSlot.min); slot <= rules::kSlot.max; ++slot) {
    if (slot > rules::kSlot.min) out += kSlotSeparator;
    if (!s.IsOpen(slot)) continue;
    try {
      const core::MemoryImage image = s.ReadImage(slot, 0, rules::MemoryWords());
      const QByteArray program = core::ProgramJson(core::Decode(image), false);
      out += ",\"program\":" + std::string(program.constData(), static_cast<size_t>(program.size()));
      out += ",\"picture\":" + Picture(image);
    } catch (const std::exception& e) {
      out += ",\"unreadable\":\"" + JsonEscape(e.what()) + "\"";
    }
  }
  return out;
}

MHD_Result Send(MHD_Connection* connection, unsigned status, const std::string& body, const char* type) {
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  const MHD_Result result = MHD_queue_response(connection, status, r);
  MHD_destroy_response(r);
  return result;
}

}  // namespace

HttpStatus::HttpStatus(Instrument& instrument, std::vector<Endpoint> listen, std::vector<Cidr> allow)
    : instrument_(instrument),
      listen_(std::move(listen)),
      allow_(std::move(allow)),
      event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      client_(instrument.NewClientId()) {}

HttpStatus::~HttpStatus() {
  Stop();
  for (int fd : fds_) close(fd);
  if (event_fd_ >= 0) close(event_fd_);
}

bool HttpStatus::Listen(std::string* error) {
  for (const Endpoint& e : listen_) {
    uint16_t port = 0;
    std::string why;
    const int fd = BoundSocket(e.host, e.port, SOCK_STREAM, &port, &why);
    if (fd < 0) {
      *error = "cannot serve HTTP on " + why;
      return false;
    }
    fds_.push_back(fd);
    const bool v6 = e.host.find(':') != std::string::npos;
    bound_.push_back((v6 ? "[" + e.host + "]" : e.host.empty() ? std::string("0.0.0.0") : e.host) + ":" +
                     std::to_string(port));
  }
  return true;
}

void HttpStatus::Start(LanIdentity identity) {
  identity_ = std::move(identity);
  for (int fd : fds_) {
    MHD_Daemon* d = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG, 0,
                                     reinterpret_cast<MHD_AcceptPolicyCallback>(&Admit), this,
                                     reinterpret_cast<MHD_AccessHandlerCallback>(&Answer), this,
                                     MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, 64u,
                                     MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
    if (d) daemons_.push_back(d);
    else Log("HTTP: cannot start serving a bound socket");
  }
}

void HttpStatus::Stop() {
  for (MHD_Daemon* d : daemons_) MHD_stop_daemon(d);
  daemons_.clear();
}

int HttpStatus::Admit(void* self, const sockaddr* peer, socklen_t length) {
  sockaddr_storage a{};
  std::memcpy(&a, peer, std::min<size_t>(length, sizeof a));
  return Allowed(static_cast<HttpStatus*>(self)->allow_, a) ? MHD_YES : MHD_NO;
}

int HttpStatus::Answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                       const char* /*version*/, const char* /*upload*/, size_t* upload_size, void** state) {
  auto& http = *static_cast<HttpStatus*>(self);
  const std::string m = method, path = url;
  const bool reads = m == MHD_HTTP_METHOD_GET || m == MHD_HTTP_METHOD_HEAD;
  // The first call only announces the request; a request that would send
  // a body is refused before it is read.
  if (*state == nullptr && reads) {
    *state = &http;
    return MHD_YES;
  }
  if (!reads) {
    *upload_size = 0;
    MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, r);
    MHD_destroy_response(r);
    return result;
  }
  if (path == "/lxi/identification") return Send(connection, MHD_HTTP_OK, http.IdentificationXml(), "text/xml");
  if (path == "/" || path == "/index.html")
    return Send(connection, MHD_HTTP_OK, http.WelcomeHtml(), "text/html; charset=utf-8");
  if (path == "/status.json") {
    // A look at the page: the loop makes a fresh snapshot if cards changed.
    http.last_view_ = NowMs();
    const uint64_t one = 1;
    (void)!write(http.event_fd_, &one, sizeof one);
    return Send(connection, MHD_HTTP_OK, http.StatusJson(), "application/json");
  }
  return Send(connection, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
}

void HttpStatus::Serve(CardWorker& worker) {
  uint64_t count = 0;
  (void)!read(event_fd_, &count, sizeof count);
  const Clock::time_point now = Clock::now();
  const bool watched = last_view_ > 0 && NowMs() - last_view_ <= std::chrono::milliseconds(kWatched).count();
  // No card work for a page nobody looks at.
  // At the card's pace a snapshot reads every open card's whole memory for
  // seconds: the page takes at most a tenth of the card worker's time, so
  // that it never keeps the clients' card work waiting.
  const Clock::duration rest = std::max<Clock::duration>(kSnapshotEvery, 10 * snapshot_took_);
  if (!dirty_ || in_flight_ || !watched || now - last_snapshot_ < rest) return;
  dirty_ = false;
  in_flight_ = true;
  last_snapshot_ = now;
  worker.Submit(client_, [](core::Session& s) { return Reply{MemoryJson(s), {}}; });
}

bool HttpStatus::Complete(uint64_t client, Reply& reply) {
  if (client != client_) return false;
  in_flight_ = false;
  snapshot_took_ = Clock::now() - last_snapshot_;
  std::lock_guard lock(mutex_);
  if (reply.response) {
    const std::string& all = *reply.response;
    size_t from = 0;
    for (std::string& part : memory_json_) {
      const size_t to = std::min(all.find(kSlotSeparator, from), all.size());
      part = all.substr(std::min(from, all.size()), to - std::min(from, all.size()));
      from = to + 1;
    }
  }
  ++generation_;
  return true;
}

void HttpStatus::JobDone(uint64_t client) {
  if (client != client_) dirty_ = true;
}

std::string HttpStatus::StatusJson() const {
  std::string settings;
  for (int32_t slot = static_cast<int32_t>(rules::kSlot.min); slot <= rules::kSlot.max; ++slot)
    settings += SettingsJson(instrument_.session(), slot) + kSlotSeparator;
  std::lock_guard lock(mutex_);
  // A change of settings is a new state for the page, as a new snapshot is.
  if (settings != shown_settings_) {
    shown_settings_ = settings;
    ++generation_;
  }
  std::string cards = "[";
  for (int32_t slot = static_cast<int32_t>(rules::kSlot.min); slot <= rules::kSlot.max; ++slot) {
    if (slot > rules::kSlot.min) cards += ",";
    cards += "{" + SettingsJson(instrument_.session(), slot);
    if (instrument_.session().IsOpen(slot)) cards += memory_json_[static_cast<size_t>(slot - rules::kSlot.min)];
    cards += "}";
  }
  return "{\"generation\":" + std::to_string(generation_) + ",\"cards\":" + cards + "]}";
}

std::string HttpStatus::IdentificationXml() const { return IdentificationDocument(identity_, bound_); }

std::string HttpStatus::WelcomeHtml() const { return WelcomePage(identity_); }

}  // namespace kv6420::server
