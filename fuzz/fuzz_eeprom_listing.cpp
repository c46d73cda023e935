// The EEPROM listing readers: the tester's line reads of a log and the strict
// reading of a file for unattended writes.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdlib>

#include "core/conversion.h"
#include "core/listings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    kv6420::core::ParseEepromText(QString::fromLocal8Bit(bytes));
  } catch (const kv6420::core::ConversionError&) {
  }
  const kv6420::core::StrictEepromFile file = kv6420::core::ReadEepromFileStrict(bytes);
  // A message quotes the file, but never a control character as it is.
  for (const QChar c : file.error)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) std::abort();
  // A file the strict reader takes lists the same dwords when written again.
  if (file.error.isEmpty()) {
    const QByteArray listing = kv6420::core::FileText(kv6420::core::EepromListing([&](uint32_t offset) {
      return file.dwords[offset / 4];
    }));
    const kv6420::core::StrictEepromFile again = kv6420::core::ReadEepromFileStrict(listing);
    if (!again.error.isEmpty() || again.dwords != file.dwords) std::abort();
  }
  return 0;
}
