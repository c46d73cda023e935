// The tester's side of the core card worker (core/card_worker.h): one job at
// a time, started from the UI thread, with its outcome and progress handed
// back to the UI thread by queued invocation. While a job runs it owns the
// library: the window refuses other card commands (busy()), so library calls
// never overlap, and keeps repainting and showing progress.
#ifndef KV6420_APP_CARD_JOBS_H
#define KV6420_APP_CARD_JOBS_H

#include <QObject>
#include <QString>
#include <functional>

#include "core/card_worker.h"

namespace kv6420::app {

class CardJobs : public QObject {
  Q_OBJECT

 public:
  // Thrown out of a job by its progress report once Cancel() was asked for.
  using Cancelled = core::JobCancelled;

  // Reports `done` of `total` steps from inside a job; cheap to call often.
  // In a cancellable job it is also where the job stops when asked to.
  class Progress {
   public:
    explicit Progress(const core::JobContext& job) : job_(&job) {}
    void operator()(qint64 done, qint64 total) const { job_->Progress(done, total); }
    // Cancel() was asked for: for work that stops on its own between steps
    // rather than by the throw above.
    bool cancelled() const { return job_->cancelled(); }

   private:
    const core::JobContext* job_;
  };
  using Work = std::function<void(const Progress&)>;

  explicit CardJobs(core::Session& session);
  ~CardJobs() override;

  bool busy() const { return busy_; }
  QString what() const { return what_; }
  bool cancellable() const { return cancellable_; }
  static QString CancelledText() { return QString::fromUtf8(core::JobCancelled().what()); }

  // Runs work on the worker thread, then done() on this (the UI) thread with
  // the error text of an exception that escaped work (CancelledText() when it
  // was cancelled), or "". False (nothing started) while another job runs.
  // A cancellable job stops at its next progress report after Cancel().
  bool Start(const QString& what, Work work, std::function<void(const QString& error)> done,
             bool cancellable = false);
  void Cancel();

  // Processes events until no job runs (exit, tests).
  void WaitIdle();

 signals:
  void progressed(qint64 done, qint64 total);
  // cancellable: the job stops between words when asked.
  void busyChanged(bool busy, const QString& what, bool cancellable);

 private:
  core::CardWorker worker_;
  uint64_t job_ = 0;
  bool busy_ = false;
  bool cancellable_ = false;
  QString what_;
};

}  // namespace kv6420::app

#endif
