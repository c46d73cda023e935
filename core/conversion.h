// Number conversions with the messages the tester has always shown.
#ifndef KV6420_CORE_CONVERSION_H
#define KV6420_CORE_CONVERSION_H

#include <QString>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kv6420::core {

// A text that is not an integer: "'%s' is not a valid integer value".
class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(const QString& text);
};

// Decimal integer with optional leading blanks and sign, as a 32-bit signed
// value; "0x"/"$" prefixed hexadecimal is accepted too. Throws ConversionError.
int32_t StrToInt(const QString& text);

// "0x" followed by one or more hexadecimal digits of at most 32 significant
// bits (leading zeros allowed, no blanks). Throws ConversionError naming the
// whole text, prefix included.
uint32_t HexToUInt32(const QString& text);

// Text for a message: control characters and DEL (and, for bytes, anything
// outside printable ASCII) as \xNN, so a NUL or an escape in a file cannot
// cut or garble the message that quotes it.
QString PrintableText(const QString& text);
QString PrintableBytes(const QByteArray& bytes);
// The one rule for outside text (names, keys and paths from a file or a
// client) placed in a message: C0 controls and DEL as \xNN, C1 controls
// (U+0080 to U+009F) as \u00NN; all else, UTF-8 included, as it is. A name
// can then neither end a line early nor steer a terminal.
std::string Printable(std::string_view utf8);

// 16450 as "16,450": counts and word addresses in messages.
std::string Thousands(int64_t v);

}  // namespace kv6420::core

#endif
