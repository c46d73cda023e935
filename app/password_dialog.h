// TPasswordDlg: the modeless dialog that unlocks engineering mode.
#ifndef KV6420_APP_PASSWORD_DIALOG_H
#define KV6420_APP_PASSWORD_DIALOG_H

#include <QDialog>
#include <QLabel>
#include <QLineEdit>

namespace kv6420::app {

class TForm1;

class TPasswordDlg : public QDialog {
  Q_OBJECT

 public:
  explicit TPasswordDlg(TForm1* form);
  // Shows the dialog without blocking the main window; brings it to the
  // front when it is open already.
  void ShowModeless();
  void OKBtnClick();
  void CancelBtnClick();

 private:
  TForm1* form_;
  QLineEdit* password_;
  QLabel* no_password_;
};

}  // namespace kv6420::app

#endif
