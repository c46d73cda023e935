// VXI-11 links on the instrument: each link is a Client of its own, like a
// socket connection, so links share the command set, the lock, and each has
// its error queue and status byte. The RPC threads (vxi11_rpc.cpp) call the
// operations below; each runs its steps on the network thread (Call) and
// waits there, never touching the instrument itself.
#ifndef KV6420_SERVER_VXI11_LINKS_H
#define KV6420_SERVER_VXI11_LINKS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/service.h"

namespace kv6420::server {

namespace vxi11 {
// The protocol's error codes (Device_ErrorCode).
enum : int32_t {
  kNoError = 0,
  kSyntaxError = 1,
  kNotAccessible = 3,
  kInvalidLink = 4,
  kParameterError = 5,
  kNotSupported = 8,
  kOutOfResources = 9,
  kLockedByAnother = 11,
  kNoLockHeld = 12,
  kIoTimeout = 15,
  kIoError = 17,
  kAbort = 23,
};
// Device_Flags and the reasons a read ends.
constexpr int32_t kWaitLock = 0x01, kEnd = 0x08, kTermCharSet = 0x80;
constexpr int32_t kReasonCount = 0x01, kReasonChar = 0x02, kReasonEnd = 0x04;
}  // namespace vxi11

class Vxi11Links : public Service {
 public:
  Vxi11Links(Instrument& instrument, size_t max_links);
  ~Vxi11Links() override;

  // Wakes the RPC threads that wait, for good: the server is stopping.
  void Shutdown();

  // ---- called on the RPC threads; timeouts in milliseconds, as sent.
  int32_t Create(const std::string& peer, const std::string& device, bool lock, uint32_t lock_timeout,
                 int32_t* link);
  int32_t Write(int32_t link, std::string_view data, int32_t flags, uint32_t io_timeout, uint32_t lock_timeout);
  int32_t Read(int32_t link, uint32_t request, int32_t flags, char term_char, uint32_t io_timeout,
               uint32_t lock_timeout, std::string* data, int32_t* reason);
  int32_t ReadStb(int32_t link, int32_t flags, uint32_t lock_timeout, uint8_t* stb);
  int32_t Trigger(int32_t link, int32_t flags, uint32_t lock_timeout, uint32_t io_timeout);
  int32_t Clear(int32_t link, int32_t flags, uint32_t lock_timeout);
  // Remote and local: there is no front panel, so only the link and lock are checked.
  int32_t RemoteLocal(int32_t link, int32_t flags, uint32_t lock_timeout);
  int32_t Lock(int32_t link, int32_t flags, uint32_t lock_timeout);
  int32_t Unlock(int32_t link);
  int32_t Destroy(int32_t link);
  // The abort channel: the link's operation that waits ends with kAbort.
  int32_t Abort(int32_t link);

  // ---- the network thread (Service)
  int fd() const override { return event_fd_; }
  void Serve(CardWorker& worker) override;
  bool Complete(uint64_t client, Reply& reply) override;

 private:
  struct Link;
  struct Waiter;
  using Clock = std::chrono::steady_clock;

  // Runs fn on the network thread and returns when it has run.
  void Call(const std::function<void()>& fn);
  // Runs step on the network thread until it gives a result, tried again
  // each turn of the loop, for `timeout` at most, then gives `on_timeout`.
  int32_t Until(uint32_t timeout, int32_t on_timeout, const std::function<std::optional<int32_t>(Link&)>& step,
                int32_t link);
  // One try of a waiting call's step (network thread); the first notes the
  // link's aborts, later ones end with kAbort when there was one since.
  std::optional<int32_t> Try(Waiter& w, bool first);
  // Another client holds the instrument's lock (network thread).
  bool HeldByOther(const Link& l) const;
  // What a step gives then: nothing (it waits) with kWaitLock, else the error.
  static std::optional<int32_t> LockedOut(int32_t flags);
  void Collect(Link& l);

  Instrument& instrument_;
  const size_t max_links_;
  int event_fd_ = -1;

  // The calls waiting for the network thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<const std::function<void()>*, bool*>> calls_;
  bool stopping_ = false;

  // Network thread only.
  std::map<int32_t, std::unique_ptr<Link>> links_;
  std::map<uint64_t, int32_t> by_client_;
  int32_t next_link_ = 1;
  std::vector<Waiter*> waiters_;
};

}  // namespace kv6420::server

#endif
