/*
 * Runs one job at a time on a private thread and brings its outcome back to the thread this object
 * lives on. Start() marks the object busy and queues the work; a second queued call resets that
 * state and delivers the error text.
 */
#include "card_jobs.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace kv6420::app {

void CardJobs::Progress::operator()(qint64 done, qint64 total) const {
  if (jobs_->cancellable_ && jobs_->cancel_) throw Cancelled();
  // Signal only when the percentage moves: a fill reports 4 million steps.
  const qint64 percent = total > 0 ? done * 100 / total : 0;
  // Of 4,000,000 steps, step 40,000 is the first to give 1 percent and emit again after 0.
  if (jobs_->last_percent_.exchange(percent) != percent) emit jobs_->progressed(done, total);
}

CardJobs::CardJobs() : worker_(new QObject) {
  worker_->moveToThread(&thread_);
  connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.setObjectName(QStringLiteral("card worker"));
  thread_.start();
}

CardJobs::~CardJobs() {
  // Lets the queued completion, which captures this, run before the members go.
  WaitIdle();
  thread_.quit();
  thread_.wait();
}

bool CardJobs::Start(const QString& what, Work work, std::function<void(const QString&)> done, bool cancellable) {
  if (busy_) return false;
  busy_ = true;
  cancellable_ = cancellable;
  cancel_ = false;
  what_ = what;
  last_percent_ = -1;
  emit busyChanged(true, what, cancellable);
  QMetaObject::invokeMethod(worker_, [this, work = std::move(work), done = std::move(done)]() mutable {
    QString error;
    try {
      work(Progress(this));
    } catch (const Cancelled&) {
      error = CancelledText();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    } catch (...) {
      error = QStringLiteral("unexpected failure");
    }
    QMetaObject::invokeMethod(this, [this, error, done = std::move(done)] {
      // Cleared before done() runs, so done() can start the next job.
      busy_ = false;
      what_.clear();
      emit busyChanged(false, QString(), false);
      if (done) done(error);
    }, Qt::QueuedConnection);
  }, Qt::QueuedConnection);
  return true;
}

void CardJobs::WaitIdle() {
  while (busy_) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

}  // namespace kv6420::app
