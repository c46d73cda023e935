// The engineering-mode password, kept in the user's settings only as a
// salted, slow hash (PBKDF2-HMAC-SHA256) and compared in constant time.
#ifndef KV6420_CORE_PASSWORD_H
#define KV6420_CORE_PASSWORD_H

#include <QByteArray>
#include <QString>

namespace kv6420::core {

// The stored form: "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>".
QString HashPassword(const QString& password);
// True only when `stored` is a well-formed hash of exactly `password`
// (byte for byte, case-sensitive). A missing or empty setting matches nothing.
bool PasswordMatches(const QString& password, const QString& stored);

// The QSettings key, under organisation "KV6420", application "kv6420".
inline const char* kPasswordKey = "EngineeringPassword";

}  // namespace kv6420::core

#endif
