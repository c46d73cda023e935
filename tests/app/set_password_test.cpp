// kv6420 --set-engineering-password as a script runs it: the password piped
// in, the settings file in a home of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include "core/password.h"

namespace {

// Runs the real program once for each line ending, feeding it a password on standard input, then
// inspects the settings file it leaves. The file must end up with mode 0600 and a stored value
// that matches the password without its line end.
struct Piped {
  const char* name;
  QByteArray input;
};

class SetPassword : public ::testing::TestWithParam<Piped> {};

TEST_P(SetPassword, StoresExactlyTheLineOwnerOnly) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // A settings file that exists already, readable by all, keeps no such mode.
  const QString file = home.filePath(QStringLiteral("KV6420/kv6420.conf"));
  ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("KV6420"))));
  {
    // The inner scope closes the file, so its text is on disk before the program starts.
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[General]\nOther=1\n");
  }
  // Set explicitly, since the mode at creation depends on the umask.
  chmod(QFile::encodeName(file).constData(), 0644);
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
  p.setProcessEnvironment(env);
  p.start(QStringLiteral(KV6420_PATH), {QStringLiteral("--set-engineering-password")});
  ASSERT_TRUE(p.waitForStarted());
  p.write(GetParam().input);
  // Sends end of file; the "none" input has no newline to end its line.
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(60000));
  ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();

  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(file).constData(), &st), 0);
  // The mask drops the file type bits, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const QString stored = QSettings(file, QSettings::IniFormat).value(QLatin1String(kv6420::core::kPasswordKey)).toString();
  EXPECT_TRUE(kv6420::core::PasswordMatches(QStringLiteral("secret"), stored));
  // Would match if "secret\r\n" lost only its "\n".
  EXPECT_FALSE(kv6420::core::PasswordMatches(QStringLiteral("secret\r"), stored));
}

// The names become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(LineEnds, SetPassword,
                         ::testing::Values(Piped{"lf", "secret\n"}, Piped{"crlf", "secret\r\n"}, Piped{"none", "secret"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
