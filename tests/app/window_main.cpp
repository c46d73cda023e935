// Test main for the window tests: an offscreen QApplication, and settings in
// a private folder so no test touches the user's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string config = QDir::tempPath().toStdString() + "/kv6420-test-config-" + std::to_string(getpid());
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  QCoreApplication::setOrganizationName(QStringLiteral("KV6420"));
  QCoreApplication::setApplicationName(QStringLiteral("kv6420"));
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  QDir(QString::fromStdString(config)).removeRecursively();
  return result;
}
