// What a page needs of the window that holds it: the selected card, the
// application log and status bar, the card worker, and the window's way of
// running handlers, showing errors and asking the user. Pages see this, not
// the window, so that a page can be built and tested on its own terms.
#ifndef KV6420_APP_PAGE_HOST_H
#define KV6420_APP_PAGE_HOST_H

#include <QAbstractButton>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "card_jobs.h"
#include "widgets.h"

namespace kv6420::app { struct SentSequence; }  // waveforms_page.h

namespace kv6420::app {

// The answer to unsaved edits that something would throw away.
enum class Unsaved { kSave, kDiscard, kCancel };

class PageHost {
 public:
  virtual ~PageHost() = default;

  // The card the tester's pages work on.
  virtual int32_t SelectedCard() const = 0;
  // Selects it for every page (the KV6420 page's board box and the
  // Sequence page's card box show the same card).
  virtual void SelectCard(int32_t slot) = 0;
  // A sequence went to its cards whole: the Waveforms page shows it as the
  // downloaded waveform.
  virtual void SequenceDownloaded(std::shared_ptr<const SentSequence> sent) = 0;
  virtual LogMemo* Log() const = 0;
  virtual void SetStatus(const QString& text) = 0;
  // The one worker for card work; busy() while a job runs.
  virtual CardJobs& jobs() = 0;

  // Runs a handler, showing an exception that escapes it; card: it reaches a
  // card, so it is refused while a job runs.
  virtual void Handle(bool card, const std::function<void()>& handler) = 0;
  // A button's click run through Handle (a card button is disabled while a job runs).
  virtual void OnClick(QAbstractButton* button, bool card, std::function<void()> handler) = 0;

  virtual void ShowError(const QString& text) = 0;
  // A file to open (save false) or to write; "" when the user chose none.
  virtual QString ChooseFile(bool save, const QString& filter) = 0;
  // Save, Discard or Cancel, before unsaved edits are thrown away.
  virtual Unsaved AskUnsaved(const QString& question) = 0;
};

}  // namespace kv6420::app

#endif
