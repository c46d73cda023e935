#include "main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include "diag_page.h"
#include "generator_page.h"
#include "kv6420.h"
#include "password_dialog.h"
#include "special_test_page.h"
#include "waveforms_page.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

// "Text files (*.txt)|*.txt|All files (*.*)|*.*" as a Qt filter list.
QString QtFilter(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) out << parts[i];
  return out.join(QLatin1String(";;"));
}

}  // namespace

TForm1::TForm1() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("DLL Tester for KV6420B"));
  resize(800, 600);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  showError = [this](const QString& text) {
    QMessageBox::critical(this, QApplication::applicationName(), text);
  };
  chooseFile = [this](bool save, const QString& filter) {
    const QString f = QtFilter(filter);
    return save ? QFileDialog::getSaveFileName(this, QString(), QString(), f, nullptr,
                                               QFileDialog::DontConfirmOverwrite)
                : QFileDialog::getOpenFileName(this, QString(), QString(), f);
  };

  memo1_ = Named(new LogMemo, "Memo1");
  log_memo_ = Named(new LogMemo, "Log_Memo");

  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  pages_ = Named(new QTabWidget, "PageControl1");
  diag_ = new DiagPage(this, session_);
  special_ = new SpecialTestPage(this, session_);
  generator_ = new GeneratorPage(this, session_);
  pages_->addTab(diag_, QStringLiteral("PCI_Diag"));
  pages_->addTab(special_, QStringLiteral("Special_Test"));
  pages_->addTab(generator_, QStringLiteral("KV6420"));
  waveforms_ = new WaveformsPage(this, session_);
  pages_->addTab(waveforms_, QStringLiteral("Waveforms"));
  layout->addWidget(pages_, 1);

  auto* bottom = new QHBoxLayout;
  sernum_ = Named(new QLabel(QStringLiteral("Serial Number = ")), "SerNum_Label");
  QFont bold = sernum_->font();
  bold.setBold(true);
  bold.setPointSize(10);
  sernum_->setFont(bold);
  exit_ = Named(new QPushButton(QStringLiteral("EXIT")), "CloseFormButton");
  bottom->addWidget(sernum_);
  bottom->addStretch(1);
  bottom->addWidget(exit_);
  layout->addLayout(bottom);
  setCentralWidget(central);

  statusBar()->setObjectName(QStringLiteral("StatusBar"));
  statusBar()->setSizeGripEnabled(false);
  busy_label_ = Named(new QLabel, "BusyLabel");
  progress_ = Named(new QProgressBar, "JobProgress");
  progress_->setMaximumWidth(160);
  progress_->setVisible(false);
  busy_label_->setVisible(false);
  statusBar()->addPermanentWidget(busy_label_);
  statusBar()->addPermanentWidget(progress_);
  connect(&jobs_, &CardJobs::busyChanged, this, [this](bool busy, const QString& what) {
    busy_label_->setText(busy ? QStringLiteral("Working: %1 ...").arg(what) : QString());
    busy_label_->setVisible(busy);
    progress_->setRange(0, 0);  // moving until the job counts its steps
    progress_->setVisible(busy);
  });
  connect(&jobs_, &CardJobs::progressed, this, [this](qint64 done, qint64 total) {
    progress_->setRange(0, 1000);
    progress_->setValue(static_cast<int>(total > 0 ? done * 1000 / total : 0));
  });

  password_ = new TPasswordDlg(this);
  OnClick(exit_, false, [this] {
    if (session_.NumPLXCards > 0) {
      jobs_.WaitIdle();
      session_.CloseStartupCards();
      memo1_->Append({QString(), QStringLiteral("kv6420_Close()")});
    }
    close();
  });
  FormCreate();
}

TForm1::~TForm1() { jobs_.WaitIdle(); }

void TForm1::FormCreate() {
  generator_->SetDefaults();
  special_->SetDefaults();
  session_.CardNum = 1;
  session_.ChanNum = 1;
  SetEngineeringMode(false);
  diag_->SetDefaults();
  waveforms_->SetDefaults();
}

void TForm1::SetStatus(const QString& text) { statusBar()->showMessage(text); }
QString TForm1::Status() const { return statusBar()->currentMessage(); }

void TForm1::Handle(bool card, const std::function<void()>& handler) {
  if (card && jobs_.busy()) {
    // The worker owns the library until its job ends.
    QApplication::beep();
    return;
  }
  try {
    handler();
  } catch (const std::exception& e) {
    showError(QString::fromUtf8(e.what()));
  }
}

void TForm1::OnClick(QAbstractButton* button, bool card, std::function<void()> handler) {
  connect(button, &QAbstractButton::clicked, this, [this, card, handler = std::move(handler)] { Handle(card, handler); });
}

void TForm1::OnChange(QComboBox* box, bool card, std::function<void()> handler) {
  connect(box, &QComboBox::activated, this, [this, card, handler] { Handle(card, handler); });
  if (!box->isEditable()) return;
  // A picked item is `activated` already; only typed text that names none is left.
  connect(box->lineEdit(), &QLineEdit::returnPressed, this, [this, box, card, handler] {
    if (SelectedIndex(box) < 0) Handle(card, handler);
  });
}

void TForm1::FillMemory(const QString& what, const QString& log_line, uint16_t value, std::function<void()> after) {
  memo1_->Append({QString(), log_line});
  const int32_t slot = session_.CardNum;
  jobs_.Start(
      what, [this, slot, value](const CardJobs::Progress& progress) { session_.Fill(slot, value, progress); },
      [this, after = std::move(after)](const QString&) {
        memo1_->Append(QStringLiteral("DONE!"));
        if (after) after();
      });
}

void TForm1::SetEngineeringMode(bool on) {
  pages_->setTabVisible(pages_->indexOf(diag_), on);
  pages_->setTabVisible(pages_->indexOf(special_), on);
  pages_->setCurrentWidget(generator_);
  engineering_ = on;
  emit engineeringModeChanged(on);
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shown_once_) {
    shown_once_ = true;
    // After the window is on screen, as the first thing its event loop does.
    QMetaObject::invokeMethod(this, [this] { Handle(true, [this] { OpenDriverButtonClick(); }); },
                              Qt::QueuedConnection);
  }
}

void TForm1::OpenDriverButtonClick() {
  const core::Startup found = session_.OpenStartupCards(session_.SelectedClock);
  if (found.cards == 0) {
    memo1_->Append(QStringLiteral("NO KV6420 BOARD(s) FOUND !!!"));
    SetStatus(QStringLiteral("NO KV6420 BOARD(s) FOUND !!!"));
    return;
  }
  memo1_->Append({QString(), QStringLiteral("NumPLXCards = %1").arg(static_cast<uint32_t>(found.cards))});
  for (size_t i = 0; i < found.status.size(); ++i) {
    const int slot = static_cast<int>(i) + 1;
    const bool ok = found.status[i] == 0;
    QString line = QStringLiteral("kv6420_Open(%1) %2 for Card %1").arg(slot).arg(ok ? "Successful" : "Unsuccessful");
    if (slot == 1) {
      if (ok) {
        emit firstCardOpened();
        if (found.alternative_id) line = QStringLiteral("Tolk Version ") + line;
      }
      SetStatus(line);
    }
    memo1_->Append(line);
  }
}

void TForm1::CloseDriverButtonClick() {
  session_.Close(session_.CardNum);
  memo1_->Append({QString(), QStringLiteral("kv6420_Close(%1)").arg(session_.CardNum)});
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    closed_ = true;
    jobs_.WaitIdle();
    if (session_.NumPLXCards > 0) session_.CloseStartupCards();
    password_->hide();
  }
  event->accept();
}

}  // namespace kv6420::app
