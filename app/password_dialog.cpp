#include "password_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include "core/password.h"
#include "main_window.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;

TPasswordDlg::TPasswordDlg(TForm1* form) : QDialog(form), form_(form) {
  setObjectName(QStringLiteral("PasswordDlg"));
  setWindowTitle(QStringLiteral("Password Dialog"));
  setModal(false);
  setFixedSize(233, 93);
  auto* label = Named(new QLabel(QStringLiteral("Enter password:"), this), "Label1");
  label->setGeometry(8, 6, 217, 16);
  password_ = Named(new QLineEdit(this), "Password");
  password_->setEchoMode(QLineEdit::Password);
  password_->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));  // '*'
  password_->setGeometry(8, 24, 217, 24);
  auto* ok = Named(new QPushButton(QStringLiteral("OK"), this), "OKBtn");
  ok->setGeometry(62, 59, 75, 25);
  ok->setDefault(true);
  auto* cancel = Named(new QPushButton(QStringLiteral("Cancel"), this), "CancelBtn");
  cancel->setGeometry(144, 59, 75, 25);
  connect(ok, &QPushButton::clicked, this, [this] { form_->Handle(false, [this] { OKBtnClick(); }); });
  connect(cancel, &QPushButton::clicked, this, [this] { form_->Handle(false, [this] { CancelBtnClick(); }); });
}

void TPasswordDlg::ShowModeless() {
  show();
  raise();
  activateWindow();
}

void TPasswordDlg::OKBtnClick() {
  const QString stored = QSettings().value(QLatin1String(kPasswordKey)).toString();
  if (PasswordMatches(password_->text(), stored)) {
    form_->SetEngineeringMode(true);
    password_->clear();
  }
  hide();
}

// Esc and the close box end up here as well (QDialog::reject).
void TPasswordDlg::CancelBtnClick() { hide(); }

}  // namespace kv6420::app
