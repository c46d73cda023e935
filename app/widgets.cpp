/*
 * Adapts stock Qt buttons, editable boxes and text fields to the pages. On Enter, the box filter
 * moves the selection to a matching item before it runs the handler, so a handler that asks for
 * the selected item sees the new one. The log keeps its lines in the widget's own text; code that
 * writes there raises programmatic_ first, so that textChanged can tell it from typing.
 */
#include "widgets.h"

#include "core/listings.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextBlock>

namespace kv6420::app {
using namespace kv6420::core;

void SetCaption(QAbstractButton* button, const QString& text, const QColor& colour) {
  button->setText(text);
  QPalette p = button->palette();
  // The disabled look stays the style's: a button that waits for a job must
  // look it, whatever its caption's colour.
  p.setColor(QPalette::Active, QPalette::ButtonText, colour);
  p.setColor(QPalette::Inactive, QPalette::ButtonText, colour);
  button->setPalette(p);
  button->repaint();
}

QColor CaptionColour(const QAbstractButton* button) { return button->palette().color(QPalette::ButtonText); }

int SelectedIndex(const QComboBox* box) {
  const int i = box->currentIndex();
  if (i < 0) return -1;
  // Typing leaves currentIndex on the old item, so the texts are compared: with "100" selected and
  // "10" typed, the result is -1.
  return box->isEditable() && box->currentText() != box->itemText(i) ? -1 : i;
}

QString SelectedItemText(const QComboBox* box) {
  const int i = SelectedIndex(box);
  return i < 0 ? QString() : box->itemText(i);
}

namespace {

class EnterFilter : public QObject {
 public:
  EnterFilter(QComboBox* box, std::function<void()> handler) : QObject(box), box_(box), handler_(std::move(handler)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return QObject::eventFilter(watched, event);
    const int i = box_->findText(box_->currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    // With no match the index stays on the old item, and SelectedIndex then gives -1 because the
    // typed text differs from it.
    if (i >= 0) box_->setCurrentIndex(i);
    handler_();
    // Swallowing the key keeps the line edit from emitting returnPressed and editingFinished for
    // it.
    return true;
  }

 private:
  QComboBox* box_;
  std::function<void()> handler_;
};

}  // namespace

void OnEnter(QComboBox* box, std::function<void()> handler) {
  QLineEdit* edit = box->lineEdit();
  // The box must be editable, or lineEdit() is null. These calls drop every link from the two
  // signals to the box, so they must come before the new connection below.
  QObject::disconnect(edit, SIGNAL(editingFinished()), box, nullptr);
  QObject::disconnect(edit, SIGNAL(returnPressed()), box, nullptr);
  edit->installEventFilter(new EnterFilter(box, std::move(handler)));
  QObject::connect(edit, &QLineEdit::editingFinished, box, [box] {
    if (box->currentIndex() >= 0 && !box->lineEdit()->hasFocus()) box->setEditText(box->itemText(box->currentIndex()));
  });
}

LogMemo::LogMemo() {
  // A log is appended to, not edited back: no undo history to keep (it
  // made clearing a long log take seconds).
  setUndoRedoEnabled(false);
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
  // Adding "x" to one empty line gives the text "\nx", two lines; adding it to no line gives just
  // "x".
  if (toPlainText().isEmpty()) {
    // No line, or one empty line that appending would take over.
    SetLines(Lines() + lines);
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

// The full name is needed: inside the class, plain FileText finds this member, which takes no
// argument.
QByteArray LogMemo::FileText() const { return kv6420::core::FileText(Lines()); }

}  // namespace kv6420::app
