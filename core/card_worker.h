// The card worker: the one thread that runs a session's card jobs, for every
// front end (the tester, the SCPI server, the Tango server).
//
// One ordered queue per session, not a queue per card: the library takes
// one call at a time in the whole process (its lock; a memory test holds it
// for the whole 48 s at the card's pace), and the session's sample buffer
// and download record are not guarded, so threads per card would only
// interleave block writes at the price of locking the session throughout.
// Each job still names its card (JobEvent::slot), and a front end that
// wants cards apart runs one session per card (the Tango server does).
//
// A job has a name, progress (done of total), a cancel asked between its
// steps, and a result (success and a value, or the exception it threw)
// handed to the job's `done` callback on the worker's thread. Front ends
// pass it on to their own thread (the tester by a queued invocation, the
// SCPI server by its event loop; the Tango server uses it where it is).
// While a job runs, a ticker (call_progress.h) asks the session every kTick
// how far its long library call has got, so that a memory test reports a
// true percentage from inside its one call. Every start, progress,
// status and end is also published to the session's observers.
#ifndef KV6420_CORE_CARD_WORKER_H
#define KV6420_CORE_CARD_WORKER_H

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "core/call_progress.h"
#include "core/session.h"

namespace kv6420::core {

// What a cancelled job throws (and what a job dropped from the queue ends with).
class JobCancelled : public std::runtime_error {
 public:
  JobCancelled() : std::runtime_error("Cancelled.") {}
};

struct JobResult {
  uint64_t id = 0;
  bool cancelled = false;
  std::exception_ptr error;  // what the job threw; null on success
  std::string error_text;    // its what(); "" on success
  std::any value;            // what the job returned
  bool ok() const { return error == nullptr; }
  void Rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

class CardWorker;

// What a running job sees of itself.
class JobContext {
 public:
  JobContext(const JobContext&) = delete;
  JobContext& operator=(const JobContext&) = delete;
  // Reports `done` of `total` steps; cheap to call often (observers hear of
  // it when the permille moves). In a cancellable job it throws JobCancelled
  // once Cancel was asked for: the job stops at its next report.
  void Progress(int64_t done, int64_t total) const;
  // The same, as the session's operations take it.
  const core::Progress& progress() const { return progress_; }
  // Whether Cancel was asked for (a cancellable job only), as the session's
  // cancellable operations take it.
  bool cancelled() const;
  const core::Cancel& cancel() const { return cancel_; }
  // A line saying what the job does now, for observers (JobEvent::kStatus).
  void Status(const std::string& text) const;

 private:
  friend class CardWorker;
  struct State;
  explicit JobContext(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  core::Progress progress_;
  core::Cancel cancel_;
};

struct Job {
  std::string what;
  int32_t slot = 0;  // the card it works on; 0 for none
  bool cancellable = false;
  std::function<std::any(JobContext&)> work;
  // Called once with the outcome: on the worker's thread, or for a job
  // dropped before it began (Cancel, Stop) on the thread that dropped it.
  std::function<void(JobResult)> done;
  // Each report that moved the permille, on the worker's thread or its ticker's.
  std::function<void(int64_t done, int64_t total)> progressed;
};

class CardWorker {
 public:
  static constexpr std::chrono::milliseconds kTick = CallProgressTicker::kTick;

  explicit CardWorker(Session& session);
  ~CardWorker();  // Stop()
  CardWorker(const CardWorker&) = delete;
  CardWorker& operator=(const CardWorker&) = delete;

  // Queues the job; its number, from 1. Once stopped: 0, and done is told
  // the job was cancelled.
  uint64_t Submit(Job job);
  // Runs f as a job and waits for it; its exception is rethrown here. From
  // the worker's own thread (inside a job) f runs at once.
  template <class F>
  auto Call(int32_t slot, std::string what, F f) -> decltype(f());

  // A queued job is dropped (done: cancelled); a running cancellable job is
  // asked to stop at its next step. False when no such job is queued or runs.
  bool Cancel(uint64_t id);
  struct Running {
    uint64_t id = 0;
    int32_t slot = 0;
    std::string what;
    bool cancellable = false;
  };
  // The job that runs now.
  std::optional<Running> Current() const;
  // No job queued or running.
  bool Idle() const;
  void WaitIdle() const;
  // Drops the queued jobs, lets the running one finish and joins the
  // threads. The session is the caller's again afterwards. Not from a job
  // or its callbacks (it would wait for itself).
  void Stop();

 private:
  struct Queued;
  void Loop();
  void RunOne(Queued& q);
  void Drop(Queued& q);

  Session& session_;
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_, idle_;
  std::deque<std::shared_ptr<Queued>> queue_;
  std::shared_ptr<Queued> running_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread::id worker_id_;
  CallProgressTicker ticker_;  // follows the running job's long library calls
  std::thread thread_;
};

template <class F>
auto CardWorker::Call(int32_t slot, std::string what, F f) -> decltype(f()) {
  using R = decltype(f());
  if (std::this_thread::get_id() == worker_id_) return f();
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  Job job;
  job.what = std::move(what);
  job.slot = slot;
  job.work = [f = std::move(f), promise](JobContext&) mutable -> std::any {
    if constexpr (std::is_void_v<R>) {
      f();
      promise->set_value();
    } else {
      promise->set_value(f());
    }
    return {};
  };
  job.done = [promise](const JobResult& r) {
    if (r.error) promise->set_exception(r.error);
  };
  Submit(std::move(job));
  return result.get();
}

}  // namespace kv6420::core

#endif
