/*
 * Runs jobs one at a time on a thread of its own and reports their start, progress and end to the
 * session's observers. Submit puts a job in queue_, Loop moves it to running_ and RunOne executes
 * it; Cancel and Stop take out jobs that have not begun and end them through Drop. The mutex
 * guards the queue, running_, stopping_ and the numbering, and is released before events are
 * published or callbacks run, so a callback may itself call Submit or Cancel.
 */
#include "core/card_worker.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <tuple>

namespace kv6420::core {

// A job's own state, shared by the worker, its ticker and the job's context.
struct JobContext::State {
  Session* session = nullptr;
  Job job;
  uint64_t id = 0;
  std::atomic<bool> cancel{false};
  // The job's own reports and the ticker's, forward only.
  std::shared_ptr<ProgressMerge> merge;

  JobEvent Event(JobEvent::Kind kind) const {
    JobEvent e;
    e.kind = kind;
    e.id = id;
    e.slot = job.slot;
    e.what = job.what;
    return e;
  }

  void Forward(int64_t done, int64_t total) {
    JobEvent e = Event(JobEvent::Kind::kProgress);
    e.done = done;
    e.total = total;
    session->Publish(e);
    if (job.progressed) job.progressed(done, total);
  }
};

JobContext::JobContext(std::shared_ptr<State> state) : state_(std::move(state)) {
  // Both callables hold this, which is why the context cannot be copied; they are valid only while
  // RunOne's context lives.
  progress_ = [this](int64_t done, int64_t total) { Progress(done, total); };
  cancel_ = [this] { return cancelled(); };
}

void JobContext::Progress(int64_t done, int64_t total) const {
  if (cancelled()) throw JobCancelled();
  state_->merge->Own(done, total);
}

bool JobContext::cancelled() const { return state_->job.cancellable && state_->cancel; }

void JobContext::Status(const std::string& text) const {
  JobEvent e = state_->Event(JobEvent::Kind::kStatus);
  e.status = text;
  state_->session->Publish(e);
}

struct CardWorker::Queued {
  std::shared_ptr<JobContext::State> state;
};

CardWorker::CardWorker(Session& session) : session_(session), ticker_(session) {
  thread_ = std::thread([this] { Loop(); });
  // Call compares thread ids without taking the lock, so the constructor returns only once Loop
  // has stored worker_id_, which does not change afterwards.
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return worker_id_ != std::thread::id(); });
}

CardWorker::~CardWorker() { Stop(); }

uint64_t CardWorker::Submit(Job job) {
  auto q = std::make_shared<Queued>();
  q->state = std::make_shared<JobContext::State>();
  q->state->session = &session_;
  q->state->job = std::move(job);
  // The callback takes a plain pointer: the state owns the merge, and a shared pointer back to it
  // could keep both alive for good.
  q->state->merge = std::make_shared<ProgressMerge>(
      [state = q->state.get()](int64_t done, int64_t total) { state->Forward(done, total); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      q->state->id = next_id_++;
      queue_.push_back(q);
      wake_.notify_one();
      return q->state->id;
    }
  }
  Drop(*q);
  return 0;
}

bool CardWorker::Cancel(uint64_t id) {
  std::shared_ptr<Queued> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ && running_->state->id == id) {
      // Without effect on a job that is not cancellable, since cancelled() tests that first; the
      // caller then gets false.
      running_->state->cancel = true;
      return running_->state->job.cancellable;
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if ((*it)->state->id != id) continue;
      dropped = *it;
      queue_.erase(it);
      break;
    }
  }
  if (!dropped) return false;
  Drop(*dropped);
  // Taking out the last queued job can leave the worker idle with no job ending, and Loop would
  // not announce that.
  idle_.notify_all();
  return true;
}

std::optional<CardWorker::Running> CardWorker::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return std::nullopt;
  const Job& j = running_->state->job;
  return Running{running_->state->id, j.slot, j.what, j.cancellable};
}

bool CardWorker::Idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !running_ && queue_.empty();
}

void CardWorker::WaitIdle() const {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !running_ && queue_.empty(); });
}

void CardWorker::Stop() {
  std::deque<std::shared_ptr<Queued>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& q : dropped) Drop(*q);
  if (thread_.joinable()) thread_.join();
  idle_.notify_all();
}

void CardWorker::Drop(Queued& q) {
  // The error is set as well as the cancelled flag, so ok() is false and a caller waiting in Call
  // gets JobCancelled thrown from its future.
  JobResult r;
  r.id = q.state->id;
  r.cancelled = true;
  r.error = std::make_exception_ptr(JobCancelled());
  r.error_text = JobCancelled().what();
  JobEvent e = q.state->Event(JobEvent::Kind::kEnded);
  e.ok = false;
  e.cancelled = true;
  e.status = r.error_text;
  session_.Publish(e);
  if (q.state->job.done) q.state->job.done(std::move(r));
}

void CardWorker::Loop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    worker_id_ = std::this_thread::get_id();
  }
  idle_.notify_all();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      // From the queue to running_ under one lock, so Idle and WaitIdle cannot see the job in
      // neither place.
      running_ = queue_.front();
      queue_.pop_front();
    }
    std::shared_ptr<Queued> q = running_;
    RunOne(*q);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_.reset();
    }
    idle_.notify_all();
  }
}

void CardWorker::RunOne(Queued& q) {
  JobContext::State& s = *q.state;
  session_.Publish(s.Event(JobEvent::Kind::kStarted));
  JobResult r;
  r.id = s.id;
  {
    JobContext context(q.state);
    ticker_.Follow(s.merge);
    struct Unfollow {
      CallProgressTicker& t;
      ~Unfollow() { t.Follow(nullptr); }
    } unfollow{ticker_};
    try {
      // The handlers below go from narrow to wide: JobCancelled and bad_alloc both derive from
      // std::exception, whose handler would take them if it came first.
      if (s.job.work) r.value = s.job.work(context);
    } catch (const JobCancelled& e) {
      r.cancelled = true;
      r.error = std::current_exception();
      r.error_text = e.what();
    } catch (const std::bad_alloc&) {
      r.error = std::current_exception();
      r.error_text = "out of memory";
    } catch (const std::exception& e) {
      r.error = std::current_exception();
      r.error_text = e.what();
    } catch (...) {
      r.error = std::current_exception();
      r.error_text = "unexpected failure";
    }
  }
  JobEvent e = s.Event(JobEvent::Kind::kEnded);
  e.ok = r.ok();
  e.cancelled = r.cancelled;
  e.status = r.error_text;
  std::tie(e.done, e.total) = s.merge->Last();
  session_.Publish(e);
  // The job's data goes now, not with the next job; the ticker no longer
  // follows it.
  s.merge->Close();
  // running_ is still set while the callback runs, so WaitIdle returns only after it; a callback
  // that called WaitIdle would wait for itself.
  std::function<void(JobResult)> done = std::move(s.job.done);
  s.job.work = {};
  s.job.progressed = {};
  if (done) {
    try {
      done(std::move(r));
    } catch (...) {
      // A front end's callback must not stop the worker.
    }
  }
}

}  // namespace kv6420::core
