// What the tester's latency benchmarks share: a watch on the event loop and
// a wait for the card worker to go idle.
#ifndef KV6420_BENCH_LOOP_WATCH_H
#define KV6420_BENCH_LOOP_WATCH_H

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "main_window.h"

// Watches the event loop: a 1 ms timer whose late ticks are the blocks.
class LoopWatch {
 public:
  LoopWatch() {
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.nsecsElapsed();
      if (last_ >= 0 && now - last_ > worst_) worst_ = now - last_;
      last_ = now;
    });
    clock_.start();
    timer_.start();
  }
  void Reset() {
    worst_ = 0;
    last_ = -1;
  }
  double WorstMs() const { return static_cast<double>(worst_) / 1e6; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = -1, worst_ = 0;
};

// Lets queued work and the card worker finish.
inline void Settle(kv6420::app::TForm1& form) {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    form.jobs().WaitIdle();
  }
  QCoreApplication::processEvents();
}

#endif
