// CSV files: one column per channel.
#include "core/waveform_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/files.h"
#include "core/waveform_files_internal.h"
#include "file_replace.h"

namespace kv6420::core {

using namespace internal;

namespace {

// --- CSV ---------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A cell as a finite number: an optional sign, decimal digits with a point
// (or, in semicolon files, a comma), an optional exponent.
bool CellNumber(std::string_view cell, bool decimal_comma, double& value) {
  // Blanks inside the quotes are trimmed as well, so `" 0.5 "` reads as 0.5. The size test keeps a
  // lone quote character from counting as both the opening and the closing one.
  if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = Trim(cell.substr(1, cell.size() - 2));
  std::string text(cell);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);  // from_chars takes no plus sign
  if (decimal_comma) std::replace(text.begin(), text.end(), ',', '.');
  // An empty cell is not zero but no number, so a gap in a data row refuses the file in
  // ReadCsvText.
  if (text.empty() || text.front() == '+') return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // from_chars succeeds on any valid start and stops there, so the ptr test is what refuses
  // "12abc" or "1.2.3". It also accepts "inf" and "nan", which isfinite turns away.
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

// A line with n separators gives n + 1 cells, empty ones included: "1,,2" gives three. The cells
// are views into `line`, so they hold only as long as the text behind it.
void SplitCells(std::string_view line, char separator, std::vector<std::string_view>& cells) {
  cells.clear();
  size_t start = 0;
  while (true) {
    const size_t next = line.find(separator, start);
    cells.push_back(Trim(line.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start)));
    if (next == std::string_view::npos) break;
    // After a trailing separator `start` equals the line's length, which substr allows, and the
    // next round adds the empty last cell.
    start = next + 1;
  }
}

// Trim drops a carriage return too, so the empty lines of a CRLF file count as blank.
bool Blank(std::string_view line) { return Trim(line).empty(); }

// A cell as an error message shows it: a file that is no CSV at all may hold
// one line of megabytes.
std::string Shown(std::string_view cell) {
  return cell.size() <= 40 ? std::string(cell) : std::string(cell.substr(0, 37)) + "...";
}

}  // namespace

std::string CsvBytes(std::span<const uint16_t> codes, std::string_view header) {
  // The one-element outer span points at the parameter `codes`, which lives until the call
  // returns.
  return CsvTableBytes({&codes, 1}, header, false);
}

std::string CsvTableBytes(std::span<const std::span<const uint16_t>> columns, std::string_view header, bool numbered) {
  // Only 4096 cells exist: each printed once. (code - 2048) / 2048 has at
  // most 11 decimal places, so %.11g prints it exactly.
  static const std::vector<std::string> cells = [] {
    std::vector<std::string> t(kMaxCode + 1);
    char cell[32];
    for (int c = 0; c <= kMaxCode; ++c) {
      // The smallest step, 1/2048, is still large enough for %g to write without an exponent: code
      // 2049 prints 0.00048828125, code 0 prints -1 and code 4095 prints 0.99951171875.
      const int n = std::snprintf(cell, sizeof cell, "%.11g", (c - kMidCode) / 2048.0);
      t[static_cast<size_t>(c)].assign(cell, static_cast<size_t>(n));
    }
    return t;
  }();
  size_t rows = columns.empty() ? 0 : columns.front().size();
  for (const auto& c : columns) rows = std::min(rows, c.size());
  // The header is copied as it is. To be skipped by ReadCsvText it must not hold a cell that reads
  // as a number, or the line is taken for data.
  std::string text(header);
  text += '\n';
  // A guess: short row numbers, at most 15 characters a cell.
  text.reserve(text.size() + rows * ((numbered ? 8 : 0) + 16 * columns.size()));
  for (size_t r = 0; r < rows; ++r) {
    if (numbered) text += std::to_string(r);
    for (size_t c = 0; c < columns.size(); ++c) {
      if (c > 0 || numbered) text += ',';
      // The mask keeps the index inside the 4096 entries: 4097 is written as code 1.
      text += cells[columns[c][r] & kMaxCode];
    }
    text += '\n';
  }
  return text;
}

// Rows are parsed one line at a time into a vector per column, because the number of frames is
// known only at the end, and are then copied into the single block that WaveformFileData holds.
// Any bad line returns a refusal, which drops the columns gathered so far.
WaveformFileData ReadCsvText(std::string_view text, SampleScaling scaling, size_t max_frames) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // spreadsheets' UTF-8 mark
  WaveformFileData data;
  WaveformFileReport& r = data.report;
  char separator = ',';
  size_t columns = 0;
  bool first = true;
  std::vector<std::string_view> cells;
  std::vector<double> values;
  std::vector<std::vector<uint16_t>> columns_codes;
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    const std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    // Blank lines are counted too, so the numbers in messages match what a text editor shows.
    ++line_number;
    if (Blank(line)) continue;
    // The first line that is not blank settles the separator for the whole file, and one semicolon
    // in it is enough. "0,5;1" then gives the cells 0.5 and 1.
    if (first) separator = line.find(';') != std::string_view::npos ? ';' : ',';
    SplitCells(line, separator, cells);
    values.resize(cells.size());
    size_t numbers = 0;
    // A cell that fails may leave an old number in `values`. It is not used, because a line with
    // such a cell is either skipped as the header or refused below.
    for (size_t c = 0; c < cells.size(); ++c) numbers += CellNumber(cells[c], separator == ';', values[c]) ? 1 : 0;
    if (first) {
      first = false;
      columns = cells.size();
      if (columns > static_cast<size_t>(kMaxFileChannels)) return Refused(ChannelLimitError(static_cast<int>(columns)));
      columns_codes.resize(columns);
      // Only a first line without any number is skipped. One that mixes names and numbers goes on
      // to the checks below and is refused.
      if (numbers == 0) continue;  // the header line
    }
    if (cells.size() != columns)
      return Refused(Format("line %zu has %zu cells, the file has %zu columns", line_number, cells.size(), columns));
    if (numbers != columns) {
      // The cells are parsed again only on this failing path, to find the first bad one for the
      // message.
      for (size_t c = 0; c < columns; ++c) {
        double ignored;
        if (!CellNumber(cells[c], separator == ';', ignored))
          return Refused(Format("line %zu, column %zu: '", line_number, c + 1) + Shown(cells[c]) +
                         "' is not a number");
      }
    }
    // Tested before the row is stored, so exactly max_frames rows are accepted. The remaining
    // lines are only counted, not parsed, so that the message can give the total: with a limit of
    // 2 and 5 rows, counting starts at 3 and ends at 5.
    if (r.frames == max_frames) {
      size_t rows = r.frames + 1;
      for (size_t p = pos; p < text.size();) {
        const size_t e = text.find('\n', p);
        if (!Blank(text.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p))) ++rows;
        p = e == std::string_view::npos ? text.size() : e + 1;
      }
      return Refused(FrameLimitError(rows, max_frames));
    }
    for (size_t c = 0; c < columns; ++c) {
      const double v = values[c];
      if (scaling == SampleScaling::kRaw) {
        // The floor test comes first, so 3.0 passes as 3, 3.5 is called not whole and 5000 is
        // called out of range.
        if (v != std::floor(v) || v < 0 || v > kMaxCode)
          return Refused(Format("line %zu, column %zu: raw value ", line_number, c + 1) + Shown(cells[c]) +
                         (v != std::floor(v) ? " is not a whole number" : " lies outside 0..4095"));
        columns_codes[c].push_back(static_cast<uint16_t>(v));
      } else {
        // CellNumber lets only finite values through, so FullScaleCode cannot return its -1 here.
        // A value of 1 becomes 4095 without counting as clipped, while 1.5 also becomes 4095 and
        // is counted.
        columns_codes[c].push_back(static_cast<uint16_t>(FullScaleCode(v, r.clipped)));
      }
    }
    ++r.frames;
  }
  if (r.frames == 0) return Refused("no data rows");
  // Allocate sizes the block from report.frames and report.channels, so both must be final before
  // it is called.
  r.channels = static_cast<int>(columns);
  uint16_t* codes = data.Allocate();
  // The columns are laid end to end, the order in which WaveformFileData::channel finds them.
  for (const std::vector<uint16_t>& column : columns_codes) codes = std::copy(column.begin(), column.end(), codes);
  FinishReport(r);
  return data;
}

WaveformFileData ReadCsvFile(const std::string& path, SampleScaling scaling, size_t max_frames) {
  return WithFileOpened(path, [&](int fd) { return ReadCsvFd(fd, path, scaling, max_frames); });
}

WaveformFileData ReadCsvFd(int fd, const std::string& name, SampleScaling scaling, size_t max_frames) {
  // Bounded: a huge file (or a device posing as one) is refused, not read
  // until memory runs out.
  std::string text, why;
  if (!files::ReadAll(fd, name, static_cast<size_t>(kMaxCsvFileBytes), &text, &why)) return Refused(why);
  return ReadCsvText(text, scaling, max_frames);
}

}  // namespace kv6420::core
