// The application's one worker for long card work. While a job runs it owns
// the library: the window refuses other card commands (busy()), so library
// calls never overlap, and keeps repainting and showing progress.
#ifndef KV6420_APP_CARD_JOBS_H
#define KV6420_APP_CARD_JOBS_H

#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <exception>
#include <functional>

namespace kv6420::app {

class CardJobs : public QObject {
  Q_OBJECT

 public:
  // Thrown out of a job by its progress report once Cancel() was asked for.
  struct Cancelled : std::exception {
    const char* what() const noexcept override { return "Cancelled."; }
  };

  // Reports `done` of `total` steps from inside a job; cheap to call often.
  // In a cancellable job it is also where the job stops when asked to.
  class Progress {
   public:
    explicit Progress(CardJobs* jobs) : jobs_(jobs) {}
    void operator()(qint64 done, qint64 total) const;
    // Cancel() was asked for: for work that stops on its own between steps
    // rather than by the throw above.
    bool cancelled() const { return jobs_->cancellable_ && jobs_->cancel_; }

   private:
    CardJobs* jobs_;
  };
  using Work = std::function<void(const Progress&)>;

  CardJobs();
  ~CardJobs() override;

  bool busy() const { return busy_; }
  QString what() const { return what_; }
  bool cancellable() const { return cancellable_; }
  static QString CancelledText() { return QStringLiteral("Cancelled."); }

  // Runs work on the worker thread, then done() on this (the UI) thread with
  // the error text of an exception that escaped work (CancelledText() when it
  // was cancelled), or "". False (nothing started) while another job runs.
  // A cancellable job stops at its next progress report after Cancel().
  bool Start(const QString& what, Work work, std::function<void(const QString& error)> done,
             bool cancellable = false);
  void Cancel() { cancel_ = true; }

  // Processes events until no job runs (exit, tests).
  void WaitIdle();

 signals:
  void progressed(qint64 done, qint64 total);
  // cancellable: the job stops between words when asked.
  void busyChanged(bool busy, const QString& what, bool cancellable);

 private:
  QThread thread_;
  QObject* worker_;
  bool busy_ = false;
  bool cancellable_ = false;
  std::atomic<bool> cancel_{false};
  QString what_;
  std::atomic<qint64> last_percent_{-1};
};

}  // namespace kv6420::app

#endif
