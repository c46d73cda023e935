/*
 * Holds the register tables and turns register values into listing rows, and listing text back
 * into the 32 EEPROM dwords. Writing and reading meet in one column layout: ListingRow puts a
 * five-character label before the value, and both parsers take eight characters from index 5.
 * ParseEepromText follows the tester's line reads and lets a ConversionError out, while
 * ReadEepromFileStrict checks labels and row count and reports the first fault as text. The tables
 * are built on first use and shared by reference from then on.
 */
#include "core/listings.h"

#include <QDateTime>
#include <QLocale>

#include "core/conversion.h"

namespace kv6420::core {

const char* const kMemoryHeader1 =
    "     R11  R10  R9x  R8x  R15  R14  R13  R12  R3   R2   R1x  R0x  R7   R6   R5   R4  ";
const char* const kMemoryHeader2 =
    "BANK SR0  SR1  SR2  SR3  SR4  SR5  SR6  SR7  SR8  SR9  SR10 SR11 SR12 SR13 SR14 SR15";

namespace {

// A row's offset comes from its position, four bytes a row, so a string inserted or removed shifts
// the offset of every row after it. The width of 54 is a default that callers override by index.
std::vector<RegisterRow> Rows(std::initializer_list<const char*> texts) {
  std::vector<RegisterRow> rows;
  uint32_t offset = 0;
  for (const char* t : texts) {
    rows.push_back({offset, t, 54});
    offset += 4;
  }
  return rows;
}

}  // namespace

const std::vector<RegisterRow>& ConfigRows() {
  static const std::vector<RegisterRow> rows = Rows({
      "Device ID|Vendor ID",
      "Status|Command",
      "Base Class|Sub Class|Register Level|Revision ID",
      "BIST|Header Type|Latency Timer|Cache Line Size",
      "PCI Base Address 0 for Memory Mapped Runtime Regs",
      "PCI Base Address 1 for I/O Mapped Runtime Regs",
      "PCI Base Address 2 for Local Address Space 0  (s0)",
      "PCI Base Address 3 for Local Address Space 1  (s1)",
      "PCI Base Address 4 for Local Address Space 2  (s2)",
      "PCI Base Address 5 for Local Address Space 3  (s3)",
      "Cardbus CIS Pointer",
      "Subsystem ID|Subsystem Vendor ID",
      "PCI Base Address to Local Expansion ROM",
      "Reserved",
      "Reserved",
      "Max Lat|Min+Gnt|Interrupt Pin|Interrupt Line",
  });
  return rows;
}

const std::vector<RegisterRow>& LocalRows() {
  static const std::vector<RegisterRow> rows = [] {
    auto r = Rows({
        "Local Address Space 0 Range",
        "Local Address Space 1 Range",
        "Local Address Space 2 Range",
        "Local Address Space 3 Range",
        "Local Expansion ROM Range",
        "Local Address Space 0 Local Base Address (Remap)",
        "Local Address Space 1 Local Base Address (Remap)",
        "Local Address Space 2 Local Base Address (Remap)",
        "Local Address Space 3 Local Base Address (Remap)",
        "Expansion ROM Local Base Address (Remap)",
        "Local Address Space 0 Bus Region Descriptors",
        "Local Address Space 1 Bus Region Descriptors",
        "Local Address Space 2 Bus Region Descriptors",
        "Local Address Space 3 Bus Region Descriptors",
        "Expansion ROM Region Descriptors",
        "Chip Select 0 Base Address",
        "Chip Select 1 Base Address",
        "Chip Select 2 Base Address",
        "Chip Select 3 Base Address",
        "Interrupt Control/Status",
        "EEPROM Control, PCI Slave Response, User I/O Control, Init Control",
    });
    // Row 20 is offset 50h. Its text has 66 characters, which with the three leading blanks makes
    // 69; the index must follow if rows are added before it.
    r[20].width = 69;
    return r;
  }();
  return rows;
}

const std::vector<RegisterRow>& EepromRows() {
  static const std::vector<RegisterRow> rows = [] {
    // 10h..48h load the bridge's local registers 00h..38h and carry their names.
    std::vector<const char*> texts = {"Device ID|Vendor ID", "Base Class|Sub Class|Register Level|Revision ID",
                                      "Subsystem ID|Subsystem Vendor ID",
                                      "Max Lat|Min+Gnt|Interrupt Pin|Interrupt Line"};
    // Four rows stand before these, so local row 0 lands at index 4 (10h) and local row 14 (38h)
    // at index 18 (48h). The copied pointers stay valid because they point to string literals.
    for (int i = 0; i < 15; ++i) texts.push_back(LocalRows()[i].text);
    for (const char* t : {"Chip Select 0 Base and Range Register", "Chip Select 1 Base and Range Register",
                          "Chip Select 2 Base and Range Register", "Chip Select 3 Base and Range Register",
                          "Interrupt Control/Status Register",
                          "EEPROM Control, PCI Slave Response, User I/O Control, Init Control",
                          "Board Type|Resolution", "Board Memory|Platform", "PLX EEPROM Date",
                          "RAM Offset Calibration Constants", "Serial Number", "Build Date", "Last Modified Date"})
      texts.push_back(t);
    std::vector<RegisterRow> r;
    for (size_t i = 0; i < texts.size(); ++i) r.push_back({static_cast<uint32_t>(4 * i), texts[i], 54});
    // These widths belong to rows 24 to 31, offsets 60h to 7Ch. The writes are not bounds-checked,
    // so the table must keep its 32 rows: 4 + 15 + 13.
    const int widths[8] = {69, 56, 56, 67, 56, 56, 56, 56};
    for (int i = 0; i < 8; ++i) r[24 + i].width = widths[i];
    return r;
  }();
  return rows;
}

// The 2 is a minimum width: a value above FFh would come out longer, not cut.
QString Hex2(uint32_t value) { return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper(); }

QString Hex8(uint32_t value) { return QStringLiteral("%1").arg(value, 8, 16, QLatin1Char('0')).toUpper(); }
// Only the low 16 bits are shown, so 12340h gives "2340" and the result has four digits for any
// value.
QString Hex4(uint32_t value) { return QStringLiteral("%1").arg(value & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper(); }

// The label is upper-cased before its "h" is added, so offset 12 gives "0Ch  ". These five
// characters put the value in columns 6 to 13, where the parsers look for it. leftJustified pads
// but does not cut, so a text too long for its width widens the row.
QString ListingRow(const RegisterRow& row, uint32_t value) {
  const QString label = QStringLiteral("%1").arg(row.offset, 2, 16, QLatin1Char('0')).toUpper() + QStringLiteral("h  ");
  return label + Hex8(value) + (QStringLiteral("   ") + QLatin1String(row.text)).leftJustified(row.width, QLatin1Char(' '));
}

QString ListingTitle(const QString& what) {
  // The clock is read once, so date and time belong together even around midnight.
  const QDateTime now = QDateTime::currentDateTime();
  const QLocale locale = QLocale::system();
  return what + QStringLiteral("     ") + locale.toString(now.date(), QLocale::ShortFormat) +
         QStringLiteral("   ") + locale.toString(now.time(), QLocale::LongFormat);
}

EepromImage ParseEepromText(const QString& text) {
  // Line reads as the tester's text file reading does them: CR, LF or CR LF
  // end a line, and a line longer than 98 characters is continued by the next read.
  constexpr int kMaxReads = 37, kReadWidth = 98;
  QStringList reads;
  qsizetype i = 0;
  const qsizetype n = text.size();
  // An empty text still counts as one empty read, so it goes through the conversion below like any
  // other line.
  if (n == 0) reads << QString();
  while (i < n && reads.size() < kMaxReads) {
    qsizetype j = i;
    while (j < n && text[j] != '\r' && text[j] != '\n' && j - i < kReadWidth) ++j;
    reads << text.mid(i, j - i);
    // A line of 200 characters becomes reads of 98, 98 and 4. A line of exactly 98 stops at its
    // line break, which is consumed below, so no empty read follows it.
    if (j < n && text[j] != '\r' && text[j] != '\n') {
      i = j;  // the rest of a long line is the next read
      continue;
    }
    if (j < n && text[j] == '\r') ++j;  // one line break: CR LF, CR or LF
    if (j < n && text[j] == '\n') ++j;
    i = j;
  }
  EepromImage image;
  std::vector<uint32_t> values;
  // Each read is converted before completeness is judged, so a bad line raises ConversionError
  // even in a text that is too short. A line of five characters or fewer leaves just "0x" to
  // convert.
  for (const QString& line : reads) values.push_back(HexToUInt32(QStringLiteral("0x") + line.mid(5, 8)));
  image.complete = values.size() >= 32;
  // Rows past the 32nd are dropped here, and in a short text the missing dwords stay zero.
  for (size_t k = 0; k < 32 && k < values.size(); ++k) image.dwords[k] = values[k];
  return image;
}

// `read` is called once per row, in ascending offset order from 00h to 7Ch.
QStringList EepromListing(const std::function<uint32_t(uint32_t)>& read) {
  QStringList rows;
  for (const RegisterRow& row : EepromRows()) rows << ListingRow(row, read(row.offset));
  return rows;
}

QStringList FileTextLines(const QByteArray& bytes) {
  QString text = QString::fromLatin1(bytes);
  // CR LF is replaced first; otherwise each such pair would turn into two line breaks.
  text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QStringList lines = text.split(QLatin1Char('\n'));
  // Only one empty last entry goes: "a" followed by two breaks gives "a" and an empty line. Empty
  // input gives no lines at all.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();  // the final line break ends a line
  return lines;
}

QByteArray FileText(const QStringList& lines) {
  QByteArray out;
  // One byte per character, as the files are read (FileTextLines): a file
  // loaded and saved again changes in nothing but its line breaks.
  for (const QString& line : lines) out += line.toLatin1() + "\r\n";
  return out;
}

// Stops at the first fault. Rows before it are already in `dwords` by then, so a caller must look
// at `error` before using them.
StrictEepromFile ReadEepromFileStrict(const QByteArray& bytes) {
  StrictEepromFile file;
  QString text = QString::fromLatin1(bytes);
  text.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QStringList lines = text.split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  // The limit of 33 lets the loop reach one surplus line and report it, without walking through
  // the rest of a long file.
  for (int i = 0; i < lines.size() && i < 33; ++i) {
    const QString& line = lines[i];
    if (i == 32) {
      file.error = QStringLiteral("line 33: more than 32 rows");
      return file;
    }
    // A line under 13 characters cannot hold a full value. It is kept whole here for the error
    // message and rejected below.
    const QString value = line.size() < 13 ? line : QStringLiteral("0x") + line.mid(5, 8);
    const QString label = Hex2(static_cast<uint32_t>(4 * i)) + QLatin1Char('h');
    if (line.size() >= 13 && line.left(3).compare(label, Qt::CaseInsensitive) != 0) {
      // The image is written by position: a row out of place would land at another offset.
      file.error = QStringLiteral("line %1: row '%2' where row %3 belongs (rows 00h, 04h, ... 7Ch in order)")
                       .arg(i + 1)
                       .arg(PrintableText(line.left(3)), label);
      return file;
    }
    try {
      // Throwing here sends a short line to the same message as a value that does not convert.
      if (line.size() < 13) throw ConversionError(line);
      file.dwords[i] = HexToUInt32(value);
    } catch (const ConversionError&) {
      file.error = QStringLiteral("line %1: '%2' is not a valid integer value").arg(i + 1).arg(PrintableText(value));
      return file;
    }
  }
  if (lines.size() < 32) file.error = QStringLiteral("line %1: the file ends after %2 of 32 rows").arg(lines.size() + 1).arg(lines.size());
  return file;
}

QString MemoryDisplayRow(int32_t first, const uint16_t words[16]) {
  QString row = Hex4(static_cast<uint32_t>(first));
  for (int k = 0; k < 16; ++k) row += QLatin1Char(' ') + Hex4(words[k]);
  return row;
}

}  // namespace kv6420::core
