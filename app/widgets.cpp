#include "widgets.h"

#include "core/listings.h"

#include <QScrollBar>
#include <QTextBlock>

namespace kv6420::app {
using namespace kv6420::core;

void SetCaption(QAbstractButton* button, const QString& text, const QColor& colour) {
  button->setText(text);
  QPalette p = button->palette();
  p.setColor(QPalette::ButtonText, colour);
  button->setPalette(p);
  button->repaint();
}

QColor CaptionColour(const QAbstractButton* button) { return button->palette().color(QPalette::ButtonText); }

int SelectedIndex(const QComboBox* box) {
  const int i = box->currentIndex();
  if (i < 0) return -1;
  return box->isEditable() && box->currentText() != box->itemText(i) ? -1 : i;
}

QString SelectedItemText(const QComboBox* box) {
  const int i = SelectedIndex(box);
  return i < 0 ? QString() : box->itemText(i);
}

LogMemo::LogMemo() {
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (!programmatic_) one_empty_line_ = false;
  });
}

QStringList LogMemo::Lines() const {
  const QString text = toPlainText();
  if (text.isEmpty()) return one_empty_line_ ? QStringList{QString()} : QStringList{};
  return text.split(QLatin1Char('\n'));
}

void LogMemo::SetLines(const QStringList& lines) {
  programmatic_ = true;
  setPlainText(lines.join(QLatin1Char('\n')));
  one_empty_line_ = lines.size() == 1 && lines[0].isEmpty();
  programmatic_ = false;
  moveCursor(QTextCursor::End);
}

void LogMemo::Append(const QStringList& lines) {
  if (lines.isEmpty()) return;
  const QStringList before = Lines();
  if (before.isEmpty()) {
    SetLines(lines);
  } else {
    programmatic_ = true;
    for (const QString& line : lines) appendPlainText(line);
    one_empty_line_ = false;
    programmatic_ = false;
    moveCursor(QTextCursor::End);
  }
  // Newest lines in view, from their first column.
  moveCursor(QTextCursor::StartOfLine);
  horizontalScrollBar()->setValue(0);
}

void LogMemo::Clear() {
  SetLines({});
  repaint();
}

QByteArray LogMemo::FileText() const { return kv6420::core::FileText(Lines()); }

}  // namespace kv6420::app
