// kv6420: "DLL Tester for KV6420B".
//   kv6420                              the tester
//   kv6420 --set-engineering-password   asks for the engineering-mode password
//                                       and stores its salted hash
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QSettings>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/password.h"
#include "main_window.h"

namespace {

// One line from the terminal with echo off (or from a pipe as it is).
std::string ReadSecret(const char* prompt) {
  std::fprintf(stderr, "%s", prompt);
  termios old {};
  const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fprintf(stderr, "\n");
  }
  return line;
}

int SetEngineeringPassword() {
  const std::string first = ReadSecret("New engineering-mode password: ");
  if (first.empty()) {
    std::fprintf(stderr, "kv6420: an empty password unlocks nothing; nothing stored\n");
    return 1;
  }
  if (isatty(STDIN_FILENO) && ReadSecret("Again: ") != first) {
    std::fprintf(stderr, "kv6420: the two entries differ; nothing stored\n");
    return 1;
  }
  QSettings settings;
  settings.setValue(QLatin1String(kv6420::core::kPasswordKey),
                    kv6420::core::HashPassword(QString::fromStdString(first)));
  settings.sync();
  if (settings.status() != QSettings::NoError) {
    std::fprintf(stderr, "kv6420: cannot write %s\n", qPrintable(settings.fileName()));
    return 1;
  }
  std::fprintf(stderr, "kv6420: engineering-mode password stored in %s\n", qPrintable(settings.fileName()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication::setOrganizationName(QStringLiteral("KV6420"));
  QCoreApplication::setApplicationName(QStringLiteral("kv6420"));
  if (argc == 2 && std::string(argv[1]) == "--set-engineering-password") {
    QCoreApplication core(argc, argv);
    return SetEngineeringPassword();
  }
  if (argc > 1) {
    std::fprintf(stderr, "usage: kv6420 [--set-engineering-password]\n");
    return 2;
  }
  QApplication app(argc, argv);
  kv6420::app::TForm1 form;
  form.show();
  return app.exec();
}
