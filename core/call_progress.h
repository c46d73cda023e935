// Progress from inside a long library call, for every caller of the session:
// the card worker, and kv6420ctl and Python, which call the session directly.
//
// A memory test is one library call of ~48 s at the card's pace; its own
// Progress reports come only between calls. A ticker thread asks
// Session::CallProgress every kTick while a call runs, and a ProgressMerge
// joins those answers with the operation's own reports, forward only.
#ifndef KV6420_CORE_CALL_PROGRESS_H
#define KV6420_CORE_CALL_PROGRESS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/session.h"

namespace kv6420::core {

// One operation's reports, from its own steps and from a ticker. Its own are
// taken as they come (a second phase starts again from 0); the ticker's only
// when they are ahead, for it may have read the count just before the
// operation's own later report. Each that moves the permille goes forward,
// one at a time, whichever thread it comes from.
class ProgressMerge {
 public:
  explicit ProgressMerge(Progress forward) : forward_(std::move(forward)) {}
  void Own(int64_t done, int64_t total) { Take(done, total, false); }
  void Ticked(int64_t done, int64_t total) { Take(done, total, true); }
  // The operation's own reports, as its Progress argument.
  Progress own() {
    return [this](int64_t done, int64_t total) { Own(done, total); };
  }
  // The last report taken; -1, -1 before any.
  std::pair<int64_t, int64_t> Last() const;
  // Nothing goes forward from now on; returns once no report is being made.
  void Close();

 private:
  void Take(int64_t done, int64_t total, bool ticked);
  mutable std::mutex mutex_;
  Progress forward_;
  int64_t last_done_ = -1, last_total_ = -1, last_permille_ = -1;
};

// A thread that, while a merge is followed, asks the session every tick how
// far its long library call has got and hands the answer to the merge.
class CallProgressTicker {
 public:
  static constexpr std::chrono::milliseconds kTick{100};

  explicit CallProgressTicker(const Session& session, std::chrono::milliseconds tick = kTick);
  ~CallProgressTicker();  // joins
  CallProgressTicker(const CallProgressTicker&) = delete;
  CallProgressTicker& operator=(const CallProgressTicker&) = delete;

  // Follows this merge from now on, or none (nullptr); returns once no
  // answer goes to the one followed before.
  void Follow(std::shared_ptr<ProgressMerge> merge);

 private:
  void Loop();
  const Session& session_;
  const std::chrono::milliseconds tick_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<ProgressMerge> merge_;
  bool busy_ = false, stopping_ = false;
  std::thread thread_;
};

// Runs f(own progress) with a ticker following its long library calls: each
// report, the call's and the ticker's, goes to progress forward only (on
// this thread or the ticker's). With no progress, f runs alone.
template <class F>
auto WatchCallProgress(const Session& session, const Progress& progress, F&& f) {
  if (!progress) return f(Progress{});
  auto merge = std::make_shared<ProgressMerge>(progress);
  CallProgressTicker ticker(session);
  ticker.Follow(merge);
  struct Unfollow {
    CallProgressTicker& t;
    ~Unfollow() { t.Follow(nullptr); }
  } unfollow{ticker};
  return f(merge->own());
}

}  // namespace kv6420::core

#endif
