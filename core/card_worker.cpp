#include "core/card_worker.h"

#include <algorithm>
#include <atomic>
#include <new>

namespace kv6420::core {

// A job's own state, shared by the worker, its ticker and the job's context.
struct JobContext::State {
  Session* session = nullptr;
  Job job;
  uint64_t id = 0;
  std::atomic<bool> cancel{false};
  // Reports come from the worker's thread and the ticker's, one at a time.
  // The job's own are taken as they come (a second phase starts again from
  // 0); the ticker's only when they are ahead, for it may have read the count
  // just before the job's own later report.
  std::mutex report_mutex;
  int64_t last_done = -1, last_total = -1, last_permille = -1;

  JobEvent Event(JobEvent::Kind kind) const {
    JobEvent e;
    e.kind = kind;
    e.id = id;
    e.slot = job.slot;
    e.what = job.what;
    return e;
  }

  void Report(int64_t done, int64_t total, bool ticker = false) {
    std::lock_guard<std::mutex> lock(report_mutex);
    const int64_t permille = total > 0 ? std::clamp<int64_t>(done * 1000 / total, 0, 1000) : 0;
    if (ticker && permille <= last_permille) return;
    const bool moved = permille != last_permille;
    last_done = done;
    last_total = total;
    last_permille = permille;
    if (!moved) return;
    JobEvent e = Event(JobEvent::Kind::kProgress);
    e.done = done;
    e.total = total;
    session->Publish(e);
    if (job.progressed) job.progressed(done, total);
  }
};

JobContext::JobContext(std::shared_ptr<State> state) : state_(std::move(state)) {
  progress_ = [this](int64_t done, int64_t total) { Progress(done, total); };
  cancel_ = [this] { return cancelled(); };
}

void JobContext::Progress(int64_t done, int64_t total) const {
  if (cancelled()) throw JobCancelled();
  state_->Report(done, total);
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

CardWorker::CardWorker(Session& session) : session_(session) {
  thread_ = std::thread([this] { Loop(); });
  ticker_ = std::thread([this] { Tick(); });
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return worker_id_ != std::thread::id(); });
}

CardWorker::~CardWorker() { Stop(); }

uint64_t CardWorker::Submit(Job job) {
  auto q = std::make_shared<Queued>();
  q->state = std::make_shared<JobContext::State>();
  q->state->session = &session_;
  q->state->job = std::move(job);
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
  tick_.notify_all();
  for (auto& q : dropped) Drop(*q);
  if (thread_.joinable()) thread_.join();
  if (ticker_.joinable()) ticker_.join();
  idle_.notify_all();
}

void CardWorker::Drop(Queued& q) {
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
      running_ = queue_.front();
      queue_.pop_front();
    }
    tick_.notify_all();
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
    try {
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
  {
    std::lock_guard<std::mutex> lock(s.report_mutex);
    e.done = s.last_done;
    e.total = s.last_total;
  }
  session_.Publish(e);
  // The job's data goes now, not with the next job; the ticker may be
  // reporting meanwhile.
  std::function<void(JobResult)> done;
  {
    std::lock_guard<std::mutex> lock(s.report_mutex);
    done = std::move(s.job.done);
    s.job.work = {};
    s.job.progressed = {};
  }
  if (done) {
    try {
      done(std::move(r));
    } catch (...) {
      // A front end's callback must not stop the worker.
    }
  }
}

// Asks the session how far the running job's long library call has got,
// every kTick while a job runs.
void CardWorker::Tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    tick_.wait_for(lock, kTick, [this] { return stopping_ && !running_; });
    if (stopping_ && !running_) return;
    if (!running_) {
      tick_.wait(lock, [this] { return stopping_ || running_ != nullptr; });
      continue;
    }
    std::shared_ptr<JobContext::State> state = running_->state;
    lock.unlock();
    if (const auto p = session_.CallProgress()) state->Report(p->first, p->second, true);
    lock.lock();
  }
}

}  // namespace kv6420::core
