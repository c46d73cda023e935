/*
 * Turns text into 32-bit integers and makes outside text and large numbers fit to print. Both
 * parsers rest on Digits, which takes the whole rest of the text or refuses it, and report a
 * refusal as ConversionError; its message passes the quoted text through PrintableText and so
 * through Printable.
 */
#include "core/conversion.h"

#include <cstdio>

namespace kv6420::core {

ConversionError::ConversionError(const QString& text)
    : std::runtime_error(QStringLiteral("'%1' is not a valid integer value").arg(PrintableText(text)).toStdString()) {}

namespace {

int HexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// Digits of `text` from `at` on in `base`, all of them; false on none, a
// stray character or more than 32 bits.
bool Digits(const QString& text, qsizetype at, int base, uint64_t* value) {
  if (at >= text.size()) return false;
  uint64_t v = 0;
  for (qsizetype i = at; i < text.size(); ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the text is; leading zeros cost nothing.
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = v;
  return true;
}

}  // namespace

int32_t StrToInt(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t v = 0;
  // Hexadecimal may use all 32 bits and wraps, so 0xFFFFFFFF gives -1; decimal is held to the
  // signed range, where 2147483648 passes only with a minus sign.
  bool ok;
  if (i < text.size() && text[i] == '$') ok = Digits(text, i + 1, 16, &v);
  else if (text.mid(i, 2).compare(QStringLiteral("0x"), Qt::CaseInsensitive) == 0) ok = Digits(text, i + 2, 16, &v);
  else ok = Digits(text, i, 10, &v) && v <= (negative ? 0x80000000ull : 0x7FFFFFFFull);
  if (!ok) throw ConversionError(text);
  // Negated as unsigned, because 2147483648 has no positive int32_t.
  return negative ? static_cast<int32_t>(0 - static_cast<uint32_t>(v)) : static_cast<int32_t>(v);
}

uint32_t HexToUInt32(const QString& text) {
  uint64_t v = 0;
  if (!text.startsWith(QStringLiteral("0x")) || !Digits(text, 2, 16, &v)) throw ConversionError(text);
  return static_cast<uint32_t>(v);
}

std::string Printable(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    char hex[8];
    if (b < 0x20 || b == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      std::snprintf(hex, sizeof hex, "\\u00%02X", static_cast<unsigned char>(utf8[++i]));
      out += hex;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

QString PrintableText(const QString& text) { return QString::fromStdString(Printable(text.toStdString())); }

QString PrintableBytes(const QByteArray& bytes) {
  QString out;
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    if (u < 0x20 || u >= 0x7F) out += QStringLiteral("\\x") + QStringLiteral("%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    else out += QLatin1Char(b);
  }
  return out;
}

std::string Thousands(int64_t v) {
  const std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 16450 gets one at i = 2, with 3
    // left.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

}  // namespace kv6420::core
