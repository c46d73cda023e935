// The tester's window, offscreen, on simulated cards: controls are found by
// object name and clicked; errors and file dialogs are answered by the test.
#ifndef KV6420_TESTS_WINDOW_FIXTURE_H
#define KV6420_TESTS_WINDOW_FIXTURE_H

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTabWidget>
#include <memory>

#include "diag_page.h"
#include "generator_page.h"
#include "kv6420.h"
#include "kv6420_sim.h"
#include "main_window.h"
#include "qt_print.h"
#include "memory_test_page.h"
#include "widgets.h"

class WindowTest : public ::testing::Test {
 protected:
  using TForm1 = kv6420::app::TForm1;

  // Configures the simulated cards and shows the window, which runs start-up.
  void Start(const std::string& sim = "cards=2") {
    ASSERT_EQ(kv6420_sim_configure(sim.c_str()), 0) << kv6420_sim_error();
    form_ = std::make_unique<TForm1>();
    form_->showError = [this](const QString& text) { errors_ << text; };
    form_->chooseFile = [this](bool, const QString& filter) {
      filters_ << filter;
      return next_file_;
    };
    form_->askUnsaved = [this](const QString& question) {
      questions_ << question;
      return unsaved_answer_;
    };
    form_->show();
    Settle();
  }
  void TearDown() override {
    unsaved_answer_ = kv6420::app::Unsaved::kDiscard;
    if (form_) form_->close();
  }

  // Lets queued work and any running job finish.
  void Settle() {
    QCoreApplication::processEvents();
    form_->jobs().WaitIdle();
    QCoreApplication::processEvents();
  }

  template <class T = QWidget>
  T* Find(const char* name) {
    T* w = form_->findChild<T*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) {
    Find<QAbstractButton>(name)->click();
    Settle();
  }
  // Picks an item as a user does from the list.
  void Pick(const char* name, int index) {
    auto* box = Find<QComboBox>(name);
    box->setCurrentIndex(index);
    emit box->activated(index);
    Settle();
  }
  // Types text into an editable box and confirms it.
  void Type(const char* name, const QString& text) {
    auto* box = Find<QComboBox>(name);
    box->setEditText(text);
    PressEnter(box->lineEdit());
  }
  void PressEnter(QWidget* w) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::sendEvent(w, &release);
    Settle();
  }
  QString Caption(const char* name) { return Find<QAbstractButton>(name)->text(); }
  QColor Colour(const char* name) { return kv6420::app::CaptionColour(Find<QAbstractButton>(name)); }
  QStringList Log() { return form_->Memo1()->Lines(); }
  QStringList DiagLog() { return form_->Log_Memo()->Lines(); }

  std::unique_ptr<TForm1> form_;
  QStringList errors_;
  QStringList filters_;
  QString next_file_;
  QStringList questions_;  // what the window asked before throwing something away
  kv6420::app::Unsaved unsaved_answer_ = kv6420::app::Unsaved::kDiscard;  // to unsaved edits
};

#endif
