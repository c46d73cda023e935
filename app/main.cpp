// kv6420: "DLL Tester for KV6420B".
//   kv6420                              the tester
//   kv6420 --set-engineering-password   asks for the engineering-mode password
//                                       and stores its salted hash
//   kv6420 --version                    prints the version
//   kv6420 --help                       says what it is and how to start it
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <cstdio>
#include <iostream>
#include <string>

#include "core/password.h"
#include "core/version.h"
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
  // A line from a file or a pipe written on another system ends in CR LF:
  // the CR is no part of the password (the dialog could never type it).
  if (!line.empty() && line.back() == '\r') line.pop_back();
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
  // The hash is for the owner's eyes only: the file is made owner-only
  // before the hash goes in (a replaced settings file keeps that mode) and
  // checked again after.
  const QByteArray file = QFile::encodeName(settings.fileName());
  QDir().mkpath(QFileInfo(settings.fileName()).path());
  if (const int fd = open(file.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
    fchmod(fd, 0600);
    close(fd);
  }
  settings.setValue(QLatin1String(kv6420::core::kPasswordKey),
                    kv6420::core::HashPassword(QString::fromStdString(first)));
  settings.sync();
  if (settings.status() != QSettings::NoError || chmod(file.constData(), 0600) != 0) {
    std::fprintf(stderr, "kv6420: cannot write %s owner-only\n", qPrintable(settings.fileName()));
    return 1;
  }
  std::fprintf(stderr, "kv6420: engineering-mode password stored in %s\n", qPrintable(settings.fileName()));
  return 0;
}

// What the program is, how to start it on a card or without one, and what
// its options do.
const char* const kHelp =
    "usage: kv6420 [--set-engineering-password | --version | --help]\n"
    "\n"
    "The DLL Tester for KV6420B: one window to make or load waveforms, run and\n"
    "stop the cards, and (in engineering mode) list registers, maintain the\n"
    "EEPROM and test the memory. At start it opens up to four cards.\n"
    "\n"
    "  --set-engineering-password  ask for the engineering-mode password and\n"
    "                              store its salted hash in the user's settings\n"
    "  --version                   print the version\n"
    "  --help                      print this text\n"
    "\n"
    "Cards are reached through sysfs (KV6420_PCI unset or sysfs). Without a card:\n"
    "  KV6420_PCI=sim KV6420_SIM=cards=2 kv6420\n"
    "runs the tester on two simulated cards.\n";

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication::setOrganizationName(QStringLiteral("KV6420"));
  QCoreApplication::setApplicationName(QStringLiteral("kv6420"));
  if (argc == 2 && std::string(argv[1]) == "--set-engineering-password") {
    QCoreApplication core(argc, argv);
    return SetEngineeringPassword();
  }
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("%s", kHelp);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("kv6420 %s\n", kv6420::core::kVersion);
    return 0;
  }
  if (argc > 1) {
    std::fprintf(stderr, "%s", kHelp);
    return 2;
  }
  QApplication app(argc, argv);
  kv6420::app::TForm1 form;
  form.show();
  return app.exec();
}
