// The register listings, the EEPROM text file and the memory display: the
// text formats the tester and its files share, without any window.
#ifndef KV6420_CORE_LISTINGS_H
#define KV6420_CORE_LISTINGS_H

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace kv6420::core {

struct RegisterRow {
  uint32_t offset;
  const char* text;
  int width;  // description field width, its three leading blanks included
};

// PCI configuration header 00h..3Ch, bridge local registers 00h..50h, EEPROM 00h..7Ch.
const std::vector<RegisterRow>& ConfigRows();
const std::vector<RegisterRow>& LocalRows();
const std::vector<RegisterRow>& EepromRows();

// "0Ch  " + eight hex digits + "   text" padded to the row's width.
QString ListingRow(const RegisterRow& row, uint32_t value);

// Listing titles: the fixed text, five blanks, short date, three blanks, long time.
QString ListingTitle(const QString& what);
inline const char* kConfigTitle = "PCI Configuration Registers for PLX9050 #1";
inline const char* kLocalTitle = "Local Configuration Registers for PLX9050 #1";

QString Hex8(uint32_t value);
QString Hex2(uint32_t value);
QString Hex4(uint32_t value);

// The EEPROM image in the first 32 lines of a log, each line's columns 6..13
// as a hexadecimal dword. Reads as the tester always has: at most 37 line
// reads of at most 98 characters; every read line must convert, lines 33..37
// included (ConversionError otherwise). Fewer than 32 lines: the image is
// incomplete and `complete` is false.
struct EepromImage {
  std::array<uint32_t, 32> dwords{};
  bool complete = false;
};
EepromImage ParseEepromText(const QString& text);

// The 32 rows of an EEPROM listing, each dword from read(offset).
QStringList EepromListing(const std::function<uint32_t(uint32_t)>& read);
// Lines as a text file holds them: each ends with CR LF.
QByteArray FileText(const QStringList& lines);
// A text file's lines (CR LF, LF or CR breaks; a final break ends a line).
QStringList FileTextLines(const QByteArray& bytes);

// The strict reading of an EEPROM file for unattended writes: exactly 32
// lines (a final line break allowed), line k labelled with its offset
// (00h, 04h, ... 7Ch) and holding eight hexadecimal digits in columns 6..13.
// On failure `error` names the line and what is wrong.
struct StrictEepromFile {
  std::array<uint32_t, 32> dwords{};
  QString error;  // empty when the file is good
};
StrictEepromFile ReadEepromFileStrict(const QByteArray& bytes);

// A memory display row: the first word's address and 16 words, in hex.
QString MemoryDisplayRow(int32_t first, const uint16_t words[16]);
extern const char* const kMemoryHeader1;
extern const char* const kMemoryHeader2;

}  // namespace kv6420::core

#endif
