// Small helpers the pages share: captions with colours, log memos, and the
// selected item of an editable box.
#ifndef KV6420_APP_WIDGETS_H
#define KV6420_APP_WIDGETS_H

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <functional>

namespace kv6420::app {

inline const QColor kGreen(0, 128, 0);
inline const QColor kRed(255, 0, 0);
inline const QColor kBlack(0, 0, 0);

// Sets a button's caption and text colour and repaints it at once, so a busy
// caption shows before the work starts.
void SetCaption(QAbstractButton* button, const QString& text, const QColor& colour);
QColor CaptionColour(const QAbstractButton* button);

// The text of the selected item, or "" when the user has typed text so that
// no item is selected.
QString SelectedItemText(const QComboBox* box);
// The selected item's index, or -1 when typed text selects none.
int SelectedIndex(const QComboBox* box);

// Runs handler once for each Enter in an editable box, after selecting the
// item the typed text names exactly (typed text naming none selects none).
// The box's own reactions are switched off: it would report a matching item
// as picked on Enter as well (two outcomes for one Enter) and on mere focus
// loss (an action nobody asked for). Leaving the box without Enter shows the
// selected item again, so the box never shows a value that was not taken.
void OnEnter(QComboBox* box, std::function<void()> handler);

// A log of whole lines that the user may also edit. It knows the difference
// between no line and one empty line, which a plain text field does not.
class LogMemo : public QPlainTextEdit {
 public:
  LogMemo();
  QStringList Lines() const;
  void Append(const QStringList& lines);
  void Append(const QString& line) { Append(QStringList{line}); }
  void SetLines(const QStringList& lines);
  void Clear();
  // The text as a file holds it: every line ends with CR LF.
  QByteArray FileText() const;

 private:
  bool one_empty_line_ = false;  // the text is empty but holds one (empty) line
  bool programmatic_ = false;
};

template <class T>
T* Named(T* widget, const char* name) {
  widget->setObjectName(QLatin1String(name));
  return widget;
}

}  // namespace kv6420::app

#endif
