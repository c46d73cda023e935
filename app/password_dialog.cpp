/*
 * Builds a small fixed-size dialog that compares the typed password with the one stored in
 * QSettings and, on a match, switches engineering mode on through the main form. ShowModeless and
 * OKBtnClick each read the stored value afresh, so nothing about it is cached in the dialog. Both
 * buttons run their handlers through the form's Handle rather than directly.
 */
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
  no_password_ = Named(new QLabel(QStringLiteral("No engineering password is set, so none unlocks the mode. "
                                                 "Set one with: kv6420 --set-engineering-password"),
                                  this),
                       "NoPasswordLabel");
  no_password_->setWordWrap(true);
  // This lies from 90 to 154 pixels down, so it fits only in the taller 160-pixel form that
  // ShowModeless picks.
  no_password_->setGeometry(8, 90, 217, 64);
  no_password_->setVisible(false);
  connect(ok, &QPushButton::clicked, this, [this] { form_->Handle(false, [this] { OKBtnClick(); }); });
  connect(cancel, &QPushButton::clicked, this, [this] { form_->Handle(false, [this] { CancelBtnClick(); }); });
}

void TPasswordDlg::ShowModeless() {
  // Without a stored password nothing unlocks: say so, and how to set one.
  const bool none = QSettings().value(QLatin1String(kPasswordKey)).toString().isEmpty();
  no_password_->setVisible(none);
  setFixedSize(233, none ? 160 : 93);
  show();
  // show() does nothing for a dialog that is already visible, so these two calls bring it forward.
  raise();
  activateWindow();
}

void TPasswordDlg::OKBtnClick() {
  const QString stored = QSettings().value(QLatin1String(kPasswordKey)).toString();
  if (PasswordMatches(password_->text(), stored)) {
    form_->SetEngineeringMode(true);
    password_->clear();
    hide();
    return;
  }
  // The dialog closes as it always has; the user is told why nothing
  // changed. The text typed is never repeated.
  hide();
  // The hidden label still holds its text, so the error and the dialog give the same instructions.
  form_->showError(stored.isEmpty() ? no_password_->text()
                                    : QStringLiteral("Wrong password: engineering mode stays off."));
}

// Esc and the close box end up here as well (QDialog::reject).
void TPasswordDlg::CancelBtnClick() { hide(); }

}  // namespace kv6420::app
