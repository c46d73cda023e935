/*
 * Runs one job at a time on the worker thread and posts its progress and its end to the UI thread
 * as queued calls. Start sets busy_ and refuses further jobs until the queued end has cleared it.
 * WaitIdle must therefore process events: merely blocking would keep that end from ever arriving.
 */
#include "card_jobs.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace kv6420::app {

CardJobs::CardJobs(core::Session& session) : worker_(session) {}

CardJobs::~CardJobs() {
  // Drained first, because a running job's callbacks use this object.
  WaitIdle();
  worker_.Stop();
}

bool CardJobs::Start(const QString& what, Work work, std::function<void(const QString&)> done, bool cancellable) {
  if (busy_) return false;
  busy_ = true;
  cancellable_ = cancellable;
  what_ = what;
  emit busyChanged(true, what, cancellable);
  core::Job job;
  job.what = what.toStdString();
  job.cancellable = cancellable;
  job.work = [work = std::move(work)](core::JobContext& context) {
    work(Progress(context));
    return std::any();
  };
  job.progressed = [this](int64_t d, int64_t t) {
    QMetaObject::invokeMethod(this, [this, d, t] { emit progressed(d, t); }, Qt::QueuedConnection);
  };
  job.done = [this, done = std::move(done)](core::JobResult r) mutable {
    const QString error = QString::fromStdString(r.error_text);
    QMetaObject::invokeMethod(this, [this, error, done = std::move(done)] {
      // Idle again before done runs, so done may start the next job.
      busy_ = false;
      job_ = 0;
      what_.clear();
      emit busyChanged(false, QString(), false);
      if (done) done(error);
    }, Qt::QueuedConnection);
  };
  job_ = worker_.Submit(std::move(job));
  return true;
}

void CardJobs::Cancel() {
  if (job_ != 0) worker_.Cancel(job_);
}

void CardJobs::WaitIdle() {
  while (busy_) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace kv6420::app
