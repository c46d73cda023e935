#include "server/vxi11_links.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>

#include "server/server.h"

namespace kv6420::server {
namespace {

using namespace vxi11;

// How often a waiting operation looks again when nothing woke it: a lock
// given up over the SCPI socket wakes no one.
constexpr std::chrono::milliseconds kRecheck{20};

// Text is fed in modest pieces; a block's data is copied straight to its
// place in the message, as the socket reads it there (server.cpp).
constexpr size_t kFeedChunk = 32 * 1024;

void FeedAll(Client& c, std::string_view data) {
  while (!data.empty()) {
    size_t room = 0;
    if (char* into = c.BlockSpace(&room)) {
      const size_t n = std::min(room, data.size());
      std::memcpy(into, data.data(), n);
      c.BlockReceived(n);
      data.remove_prefix(n);
      continue;
    }
    const size_t n = std::min(kFeedChunk, data.size());
    c.Feed(data.substr(0, n));
    data.remove_prefix(n);
  }
}

bool IsInst0(const std::string& device) {
  std::string lower(device);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "inst0";
}

}  // namespace

struct Vxi11Links::Link {
  std::unique_ptr<Client> client;
  // Responses not yet read, and where each message in them ends.
  std::string out;
  size_t pos = 0;
  std::deque<size_t> ends;
  // The last read ended a message exactly at the size asked for: some
  // clients cannot tell END from a full count and read once more, and get
  // an empty END at once instead of waiting out their timeout.
  bool ended_on_count = false;
  uint64_t aborts = 0;
};

Vxi11Links::Vxi11Links(Instrument& instrument, size_t max_links)
    : instrument_(instrument), max_links_(max_links), event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Vxi11Links::~Vxi11Links() {
  if (event_fd_ >= 0) close(event_fd_);
}

void Vxi11Links::Shutdown() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

void Vxi11Links::Call(const std::function<void()>& fn) {
  bool done = false;
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  calls_.emplace_back(&fn, &done);
  const uint64_t one = 1;
  (void)!write(event_fd_, &one, sizeof one);
  changed_.wait(lock, [&] { return done || stopping_; });
  // Stopping: the loop has ended and runs nothing more, so fn is not in
  // use any longer either way.
  std::erase_if(calls_, [&](const auto& c) { return c.second == &done; });
}

// A wait is left with the network thread, which tries its step again each
// turn of the loop and wakes the caller with the result; the caller nudges
// the loop now and then, for changes that turn it no more (a lock given up
// over the socket).
struct Vxi11Links::Waiter {
  const std::function<std::optional<int32_t>(Link&)>* step;
  int32_t link;
  uint64_t aborts = 0;
  std::optional<int32_t> result;
  bool done = false;  // under mutex_
};

std::optional<int32_t> Vxi11Links::Try(Waiter& w, bool first) {
  auto it = links_.find(w.link);
  if (it == links_.end()) return kInvalidLink;
  Link& l = *it->second;
  if (first) w.aborts = l.aborts;
  else if (l.aborts != w.aborts) return kAbort;
  return (*w.step)(l);
}

int32_t Vxi11Links::Until(uint32_t timeout, int32_t on_timeout,
                          const std::function<std::optional<int32_t>(Link&)>& step, int32_t link) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
  Waiter w{&step, link, 0, std::nullopt, false};
  Call([&] {
    w.result = Try(w, true);
    if (!w.result && timeout > 0) waiters_.push_back(&w);
  });
  std::unique_lock lock(mutex_);
  if (stopping_) return kIoError;
  if (w.result) return *w.result;
  if (timeout == 0) return on_timeout;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) break;
    if (changed_.wait_until(lock, std::min(deadline, now + kRecheck), [&] { return w.done || stopping_; })) break;
    const uint64_t one = 1;
    (void)!write(event_fd_, &one, sizeof one);
  }
  if (stopping_) return kIoError;  // the loop has ended: nothing uses w
  if (w.done) return *w.result;
  lock.unlock();
  // The time is up: taken back, unless the step gave its result meanwhile.
  Call([&] { std::erase(waiters_, &w); });
  lock.lock();
  if (w.done) return *w.result;
  return stopping_ ? kIoError : on_timeout;
}

bool Vxi11Links::HeldByOther(const Link& l) const {
  const uint64_t owner = instrument_.lock_holder().id;
  return owner != 0 && owner != l.client->id();
}

std::optional<int32_t> Vxi11Links::LockedOut(int32_t flags) {
  if (flags & kWaitLock) return std::nullopt;  // waited for, within lock_timeout
  return kLockedByAnother;
}

int32_t Vxi11Links::Create(const std::string& peer, const std::string& device, bool lock, uint32_t lock_timeout,
                           int32_t* link) {
  *link = 0;
  if (!IsInst0(device)) return kNotAccessible;
  int32_t error = kIoError;
  Call([&] {
    if (links_.size() >= max_links_) {
      Log("VXI-11 link from %s refused: %zu links already", peer.c_str(), links_.size());
      error = kOutOfResources;
      return;
    }
    const int32_t id = next_link_++;
    auto l = std::make_unique<Link>();
    const uint64_t client = instrument_.NewClientId();
    l->client = std::make_unique<Client>(instrument_, client, peer + " (VXI-11 link " + std::to_string(id) + ")");
    by_client_[client] = id;
    links_.emplace(id, std::move(l));
    Log("VXI-11 link %d from %s", id, peer.c_str());
    *link = id;
    error = kNoError;
  });
  if (error != kNoError || !lock) return error;
  error = Lock(*link, kWaitLock, lock_timeout);
  if (error != kNoError) {
    Destroy(*link);
    *link = 0;
  }
  return error;
}

int32_t Vxi11Links::Write(int32_t link, std::string_view data, int32_t flags, uint32_t /*io_timeout*/,
                          uint32_t lock_timeout) {
  return Until(flags & kWaitLock ? lock_timeout : 0, kLockedByAnother,
               [&](Link& l) -> std::optional<int32_t> {
                 if (HeldByOther(l)) return LockedOut(flags);
                 l.ended_on_count = false;
                 FeedAll(*l.client, data);
                 // END ends the message; so does a block's last byte, for
                 // clients that send a block without END or terminator.
                 if ((flags & kEnd) ? data.empty() || data.back() != '\n' : l.client->AtBlockEnd())
                   l.client->Feed("\n");
                 return kNoError;
               },
               link);
}

int32_t Vxi11Links::Read(int32_t link, uint32_t request, int32_t flags, char term_char, uint32_t io_timeout,
                         uint32_t lock_timeout, std::string* data, int32_t* reason) {
  data->clear();
  *reason = 0;
  const int32_t locked = Until(flags & kWaitLock ? lock_timeout : 0, kLockedByAnother,
                               [&](Link& l) -> std::optional<int32_t> {
                                 if (HeldByOther(l)) return LockedOut(flags);
                                 return kNoError;
                               },
                               link);
  if (locked != kNoError) return locked;
  if (request == 0) return kNoError;
  return Until(io_timeout, kIoTimeout,
               [&](Link& l) -> std::optional<int32_t> {
                 if (HeldByOther(l)) return kLockedByAnother;
                 if (l.pos == l.out.size()) {
                   if (!l.ended_on_count || l.client->Busy() || l.client->Waiting() > 0) return std::nullopt;
                   l.ended_on_count = false;
                   *reason = kReasonEnd;
                   return kNoError;
                 }
                 const size_t end = l.ends.front();
                 const size_t n = std::min<size_t>(request, end - l.pos);
                 data->assign(l.out, l.pos, n);
                 l.pos += n;
                 l.ended_on_count = false;
                 if (n == request) *reason |= kReasonCount;
                 if (l.pos == end) {
                   *reason |= kReasonEnd;
                   l.ends.pop_front();
                   l.ended_on_count = n == request;
                   if ((flags & kTermCharSet) && !data->empty() && data->back() == term_char) *reason |= kReasonChar;
                 }
                 if (l.pos == l.out.size()) {
                   std::string().swap(l.out);
                   l.pos = 0;
                 }
                 return kNoError;
               },
               link);
}

int32_t Vxi11Links::ReadStb(int32_t link, int32_t flags, uint32_t lock_timeout, uint8_t* stb) {
  *stb = 0;
  return Until(flags & kWaitLock ? lock_timeout : 0, kLockedByAnother,
               [&](Link& l) -> std::optional<int32_t> {
                 if (HeldByOther(l)) return LockedOut(flags);
                 // MAV: a response waits to be read.
                 *stb = static_cast<uint8_t>(l.client->StatusByte() | (l.pos < l.out.size() ? 0x10 : 0));
                 return kNoError;
               },
               link);
}

int32_t Vxi11Links::Trigger(int32_t link, int32_t flags, uint32_t lock_timeout, uint32_t /*io_timeout*/) {
  return Until(flags & kWaitLock ? lock_timeout : 0, kLockedByAnother,
               [&](Link& l) -> std::optional<int32_t> {
                 if (HeldByOther(l)) return LockedOut(flags);
                 // The soft trigger, as *TRG runs it: the same checks, the
                 // same error queue.
                 if (l.client->Partial()) return kIoError;
                 l.client->Feed("*TRG\n");
                 return kNoError;
               },
               link);
}

int32_t Vxi11Links::Clear(int32_t link, int32_t flags, uint32_t lock_timeout) {
  return Until(flags & kWaitLock ? lock_timeout : 0, kLockedByAnother,
               [&](Link& l) -> std::optional<int32_t> {
                 if (HeldByOther(l)) return LockedOut(flags);
                 l.client->Clear();
                 std::string().swap(l.out);
                 l.pos = 0;
                 l.ends.clear();
                 l.ended_on_count = false;
                 return kNoError;
               },
               link);
}

int32_t Vxi11Links::RemoteLocal(int32_t link, int32_t flags, uint32_t lock_timeout) {
  return Until(flags & kWaitLock ? lock_timeout : 0, kLockedByAnother,
               [&](Link& l) -> std::optional<int32_t> {
                 if (HeldByOther(l)) return LockedOut(flags);
                 return kNoError;
               },
               link);
}

int32_t Vxi11Links::Lock(int32_t link, int32_t flags, uint32_t lock_timeout) {
  return Until(flags & kWaitLock ? lock_timeout : 0, kLockedByAnother,
               [&](Link& l) -> std::optional<int32_t> {
                 if (instrument_.TakeLock(l.client->id(), l.client->peer())) return kNoError;
                 return LockedOut(flags);
               },
               link);
}

int32_t Vxi11Links::Unlock(int32_t link) {
  return Until(0, kNoLockHeld,
               [&](Link& l) -> std::optional<int32_t> {
                 if (instrument_.lock_holder().id != l.client->id()) return kNoLockHeld;
                 instrument_.ReleaseLock(l.client->id());
                 return kNoError;
               },
               link);
}

int32_t Vxi11Links::Destroy(int32_t link) {
  int32_t error = kInvalidLink;
  Call([&] {
    auto it = links_.find(link);
    if (it == links_.end()) return;
    Log("VXI-11 link %d closed", link);
    by_client_.erase(it->second->client->id());
    links_.erase(it);  // gives up its lock
    error = kNoError;
  });
  return error;
}

int32_t Vxi11Links::Abort(int32_t link) {
  int32_t error = kInvalidLink;
  Call([&] {
    auto it = links_.find(link);
    if (it == links_.end()) return;
    ++it->second->aborts;
    error = kNoError;
  });
  return error;
}

void Vxi11Links::Collect(Link& l) {
  std::vector<size_t> ends;
  std::string more = l.client->TakeOutput(&ends);
  if (more.empty()) return;
  const size_t base = l.out.size();
  if (l.out.empty()) l.out = std::move(more);
  else l.out += more;
  for (size_t e : ends) l.ends.push_back(base + e);
}

void Vxi11Links::Serve(CardWorker& worker) {
  uint64_t count = 0;
  (void)!read(event_fd_, &count, sizeof count);
  std::vector<std::pair<const std::function<void()>*, bool*>> calls;
  {
    std::lock_guard lock(mutex_);
    calls.swap(calls_);
  }
  for (auto& [fn, done] : calls) (*fn)();
  for (auto& [id, l] : links_) {
    while (std::optional<Job> job = l->client->Next()) worker.Submit(l->client->id(), std::move(*job));
    Collect(*l);
  }
  // The waits, tried again on what this turn changed.
  std::vector<Waiter*> finished;
  std::erase_if(waiters_, [&](Waiter* w) {
    w->result = Try(*w, false);
    if (w->result) finished.push_back(w);
    return w->result.has_value();
  });
  std::lock_guard lock(mutex_);
  for (auto& [fn, done] : calls) *done = true;
  for (Waiter* w : finished) w->done = true;
  if (!calls.empty() || !finished.empty()) changed_.notify_all();
}

bool Vxi11Links::Complete(uint64_t client, Reply& reply) {
  auto it = by_client_.find(client);
  if (it == by_client_.end()) return false;
  links_.at(it->second)->client->Complete(std::move(reply));
  return true;
}

}  // namespace kv6420::server
