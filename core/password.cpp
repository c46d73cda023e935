/*
 * Derives a PBKDF2 hash from a password and a random salt, and checks a password by deriving again
 * with the salt and iteration count read from the stored string. HashPassword and PasswordMatches
 * must agree on the prefix, the "$" separators and the hash length.
 */
#include "core/password.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QStringList>

namespace kv6420::core {
namespace {

// Used for new hashes only; stored ones carry their own count, so changing this leaves them
// usable.
constexpr int kIterations = 200000;
constexpr int kHashBytes = 32;

QByteArray Derive(const QString& password, const QByteArray& salt, int iterations) {
  return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt,
                                            iterations, kHashBytes);
}

}  // namespace

QString HashPassword(const QString& password) {
  QByteArray salt(16, Qt::Uninitialized);
  // fillRange counts 32-bit words, four for 16 bytes, so the salt length must stay a multiple of
  // 4.
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), salt.size() / 4);
  return QStringLiteral("pbkdf2-sha256$%1$%2$%3")
      .arg(kIterations)
      .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(Derive(password, salt, kIterations).toBase64()));
}

bool PasswordMatches(const QString& password, const QString& stored) {
  const QStringList parts = stored.split(QLatin1Char('$'));
  if (parts.size() != 4 || parts[0] != QLatin1String("pbkdf2-sha256")) return false;
  bool ok = false;
  const int iterations = parts[1].toInt(&ok);
  // The upper bound limits how long a damaged setting can keep the derivation running.
  if (!ok || iterations < 1 || iterations > 10000000) return false;
  const QByteArray salt = QByteArray::fromBase64(parts[2].toLatin1());
  const QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
  // The comparison loop indexes kHashBytes bytes of `expected`, so its size must be settled first.
  if (salt.isEmpty() || expected.size() != kHashBytes) return false;
  const QByteArray actual = Derive(password, salt, iterations);
  // Constant time: every byte is looked at whatever the first difference.
  unsigned char diff = 0;
  for (int i = 0; i < kHashBytes; ++i) diff |= static_cast<unsigned char>(actual[i] ^ expected[i]);
  return diff == 0;
}

}  // namespace kv6420::core
