// Values: parameters as numbers, words and strings, responses as blocks and
// strings, and the error codes' texts and queue entries.
#include "server/scpi_parser.h"

#include <charconv>
#include <cmath>

#include "server/scpi_text.h"

namespace kv6420::scpi {

using namespace text;

// A code without a case here falls through to the plain "Error", so a new code needs its text
// added.
const char* CodeText(int code) {
  switch (code) {
    case kNoError: return "No error";
    case kCommandError: return "Command error";
    case kInvalidCharacter: return "Invalid character";
    case kSyntaxError: return "Syntax error";
    case kInvalidSeparator: return "Invalid separator";
    case kDataTypeError: return "Data type error";
    case kParameterNotAllowed: return "Parameter not allowed";
    case kMissingParameter: return "Missing parameter";
    case kHeaderSeparatorError: return "Header separator error";
    case kProgramMnemonicTooLong: return "Program mnemonic too long";
    case kUndefinedHeader: return "Undefined header";
    case kHeaderSuffixOutOfRange: return "Header suffix out of range";
    case kNumericDataError: return "Numeric data error";
    case kInvalidCharacterInNumber: return "Invalid character in number";
    case kExponentTooLarge: return "Exponent too large";
    case kTooManyDigits: return "Too many digits";
    case kInvalidSuffix: return "Invalid suffix";
    case kSuffixNotAllowed: return "Suffix not allowed";
    case kInvalidCharacterData: return "Invalid character data";
    case kInvalidStringData: return "Invalid string data";
    case kInvalidBlockData: return "Invalid block data";
    case kExecutionError: return "Execution error";
    case kCommandProtected: return "Command protected";
    case kSettingsConflict: return "Settings conflict";
    case kDataOutOfRange: return "Data out of range";
    case kTooMuchData: return "Too much data";
    case kIllegalParameterValue: return "Illegal parameter value";
    case kHardwareError: return "Hardware error";
    case kHardwareMissing: return "Hardware missing";
    case kQueueOverflow: return "Queue overflow";
    case kQueryDeadlocked: return "Query DEADLOCKED";
  }
  return "Error";
}

// Builds <code>,"<text>;<detail>". The length is bounded before quoting, so doubled quotes and
// \xNN escapes do not count towards the 255.
std::string ErrorEntry(const Error& e) {
  std::string text = CodeText(e.code);
  if (!e.detail.empty()) text += ";" + e.detail;
  // SCPI bounds an entry's text at 255 characters; a cut never splits a
  // UTF-8 character (names come from files).
  constexpr size_t kMaxEntry = 255;
  if (text.size() > kMaxEntry) {
    // Leaves room for the three dots: the cut starts at 252 and moves back while the first byte to
    // be dropped is a UTF-8 continuation byte, so a character goes as a whole.
    size_t cut = kMaxEntry - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return std::to_string(e.code) + "," + Quoted(text);
}

// ---- parameter values

std::optional<double> NumberValue(const Param& p) {
  // The text still has its '#' and base letter, with digits from index 2: "#H1F" gives 1 * 16 + 15
  // = 31. The digits must already suit the base, as none is checked here.
  if (p.kind == ParamKind::kNonDecimal) {
    const int base = Upper(p.text[1]) == 'H' ? 16 : Upper(p.text[1]) == 'Q' ? 8 : 2;
    double v = 0;
    for (char d : p.text.substr(2)) {
      const char u = Upper(d);
      v = v * base + (IsDigit(static_cast<unsigned char>(u)) ? u - '0' : u - 'A' + 10);
    }
    return v;
  }
  if (p.kind != ParamKind::kNumber) return std::nullopt;
  char buf[kMaxNumberDigits + 16];
  size_t n = 0;
  for (char ch : p.text) {
    // White space inside a number is skipped, so "1 E 3" is read as 1E3. A text too long for the
    // buffer gives no value instead of a shortened one.
    if (IsWhite(static_cast<unsigned char>(ch))) continue;
    if (n + 1 >= sizeof buf) return std::nullopt;
    buf[n++] = ch;
  }
  const char* first = buf;
  // std::from_chars takes a leading minus but no plus.
  if (n > 0 && buf[0] == '+') ++first;
  double v = 0;
  const auto r = std::from_chars(first, buf + n, v);
  // The whole text has to be consumed, so "12x" gives no value, and neither does a number outside
  // the range of a double.
  if (r.ec != std::errc() || r.ptr != buf + n || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Gives either a value or an error. The words MINimum and MAXimum stand for the bounds passed in,
// so a caller passing wider bounds than the real ones has to handle these words first.
IntResult IntegerIn(const Param& p, int64_t min, int64_t max, std::string_view what) {
  IntResult r;
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  if (p.kind == ParamKind::kCharacter) {
    if (IsWord(p, "MINimum")) r.value = min;
    else if (IsWord(p, "MAXimum")) r.value = max;
    else r.error = {kInvalidCharacterData, std::string(what) + ": " + Printable(p.text)};
    return r;
  }
  if (p.kind != ParamKind::kNumber && p.kind != ParamKind::kNonDecimal) {
    r.error = {kDataTypeError, std::string(what) + ": a number is expected"};
    return r;
  }
  if (!p.suffix.empty()) {
    r.error = {kSuffixNotAllowed, std::string(what) + ": " + Printable(p.suffix)};
    return r;
  }
  const std::optional<double> v = NumberValue(p);
  if (!v) {
    r.error = {kNumericDataError, std::string(what) + ": " + Printable(p.text)};
    return r;
  }
  // Nothing is rounded: 2.5 repeats is a mistake, as kv6420ctl and Python
  // take it.
  if (*v != std::nearbyint(*v)) {
    r.error = {kIllegalParameterValue, std::string(what) + " " + Printable(p.text) + " is not a whole number"};
    return r;
  }
  // Compared as doubles before the cast, because converting a double that int64_t cannot hold is
  // undefined. Bounds beyond 2^53 may be rounded in this comparison.
  if (*v < static_cast<double>(min) || *v > static_cast<double>(max)) {
    r.error = {kDataOutOfRange, std::string(what) + " " + Printable(p.text) + " not in " + range};
    return r;
  }
  r.value = static_cast<int64_t>(*v);
  return r;
}

// The mnemonic's capitals spell its short form: "MINimum" accepts MIN and MINIMUM in any case, but
// not MINI. A quoted string never matches.
bool IsWord(const Param& p, std::string_view mnemonic) {
  if (p.kind != ParamKind::kCharacter) return false;
  std::string short_form;
  for (char c : mnemonic)
    if (!(c >= 'a' && c <= 'z')) short_form += c;
  return SameWord(p.text, mnemonic) || SameWord(p.text, short_form);
}

std::optional<bool> Boolean(const Param& p) {
  if (IsWord(p, "ON")) return true;
  if (IsWord(p, "OFF")) return false;
  if (p.kind == ParamKind::kNumber && p.suffix.empty()) {
    const std::optional<double> v = NumberValue(p);
    // Any whole number counts: 0 is false, 1 and -2 are true. 0.5, or a number with a suffix,
    // gives no value.
    if (v && *v == std::nearbyint(*v)) return *v != 0;
  }
  return std::nullopt;
}

std::string StringValue(const Param& p) {
  std::string out;
  // For a string, suffix carries the quote character that enclosed it. Only that one is undoubled:
  // within double quotes, a""b becomes a"b while '' stays as two characters.
  const char q = p.suffix.empty() ? '"' : p.suffix[0];
  for (size_t i = 0; i < p.text.size(); ++i) {
    out += p.text[i];
    if (p.text[i] == q && i + 1 < p.text.size() && p.text[i + 1] == q) ++i;
  }
  return out;
}

// ---- responses

std::string Block(std::string_view bytes) {
  const std::string length = std::to_string(bytes.size());
  std::string out;
  out.reserve(bytes.size() + length.size() + 2);
  out += '#';
  // The length's own digit count has to fit one digit, which holds for blocks below 10^9 bytes.
  // Five bytes "hello" give #15hello, and 1234 bytes start with #41234.
  out += static_cast<char>('0' + length.size());
  out += length;
  out.append(bytes.data(), bytes.size());
  return out;
}

// Doubles each quote and writes control bytes as \xNN, a tab as \x09. Bytes from 0x80 up pass
// unchanged, so UTF-8 text survives.
std::string Quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      // Backslashes stay as they are: the core's messages write control
      // characters of outside text as \xNN already, and every front end
      // shows the same text.
      if (c == '"') out += c;
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace kv6420::scpi
