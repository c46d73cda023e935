// The Sequence page's card in view: which card its jobs go to (the same
// selection as the KV6420 page's board box), whether it runs, and RUN/STOP
// with the trigger source. STOP stays usable while the page reads from the
// card (Verify, Read from card): the job itself stops the card between two
// of its reads, so that library calls still never overlap.
#ifndef KV6420_APP_SEQUENCE_CARD_BAR_H
#define KV6420_APP_SEQUENCE_CARD_BAR_H

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/session.h"
#include "page_host.h"

namespace kv6420::app {

class SequenceCardBar : public QWidget {
  Q_OBJECT

 public:
  // cards: the cards the page's jobs work on now (the selected one, or
  // every open card with all_cards ticked, which the bar shows beside the box).
  SequenceCardBar(PageHost* host, core::Session& session, QCheckBox* all_cards,
                  std::function<std::vector<int32_t>()> cards);

  // A job of the page that only reads from the cards begins: STOP stays
  // offered during it. The job calls the returned check between its reads.
  std::function<void()> ReadOnlyJobBegins();
  // The selected card changed (here or on another page), or a job ended.
  void Refresh();

 private:
  void RunStop();
  void TriggerChosen();
  void JobStateChanged(bool busy, const QString& what);
  bool AnyRunning() const;

  PageHost* host_;
  core::Session& session_;
  std::function<std::vector<int32_t>()> cards_;
  QComboBox* card_box_;
  QPushButton* run_stop_;
  QComboBox* trigger_;
  QPushButton* soft_trigger_;
  QLabel* state_;
  // While a read-only job runs: STOP asked for, done by the job.
  bool read_only_job_ = false;
  std::shared_ptr<std::atomic<bool>> stop_asked_;
  QString busy_with_;
};

}  // namespace kv6420::app

#endif
