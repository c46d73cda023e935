// The Sequence page's results: what Download, Update, Verify and Read from
// card did, newest last, and the first differences a Verify found, one a
// line in the core's words. A difference line takes the user to its segment,
// channel and sample. The application log still gets the same lines. Hidden
// until the first outcome, and again once cleared.
#ifndef KV6420_APP_SEQUENCE_RESULTS_H
#define KV6420_APP_SEQUENCE_RESULTS_H

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>
#include <cstdint>

#include "core/sequence.h"

namespace kv6420::app {

class SequenceResults : public QWidget {
  Q_OBJECT

 public:
  SequenceResults();

  // One job's outcome; ok false shows it as a failure.
  void AddOutcome(const QString& line, bool ok);
  // A note under the outcome (a warning of the download, a note of the read).
  void AddNote(const QString& line);
  // A Verify's first differences under its outcome, in segment, channel and
  // sample order; `more` differences were not kept.
  void AddDifferences(const std::vector<core::SequenceDifference>& first, int64_t more);
  QListWidget* list() const { return list_; }

 signals:
  // A difference line clicked: its segment (index), channel (1..8, 0 for a
  // lead or trailing block word) and sample in that channel (-1: none).
  void differenceClicked(int segment, int channel, int64_t sample);

 private:
  QListWidget* list_;
  QLabel* summary_;
};

}  // namespace kv6420::app

#endif
