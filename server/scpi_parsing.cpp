// Parsing: a program message into units, each a header and its parameters.
#include "server/scpi_parser.h"

#include <algorithm>
#include <charconv>

#include "server/scpi_text.h"

namespace kv6420::scpi {

using namespace text;

namespace {

// Splits a mnemonic with trailing digits into name and suffix.
Error SplitSuffix(std::string_view word, Node* node) {
  // Digits are taken from the end only, so those inside a mnemonic stay in the name: "CH2A3"
  // becomes "CH2A" with suffix 3.
  size_t end = word.size();
  while (end > 0 && IsDigit(static_cast<unsigned char>(word[end - 1]))) --end;
  node->name = word.substr(0, end);
  if (node->name.size() > kMaxMnemonic)
    return {kProgramMnemonicTooLong, Printable(word)};
  // The suffix keeps its -1 here, which tells "OUT" apart from "OUT0".
  if (end == word.size()) return {};
  const std::string_view digits = word.substr(end);
  // Checked before the conversion because the result of from_chars is not examined; a value too
  // big for int would leave v at 0.
  if (digits.size() > kMaxSuffixDigits) return {kHeaderSuffixOutOfRange, Printable(word)};
  int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  node->suffix = v;
  return {};
}

// A read position over the message, which is never copied: the views it hands out point into the
// caller's bytes. Peek gives -1 past the end, and many loops stop on that value instead of asking
// End().
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool End() const { return i_ >= s_.size(); }
  int Peek(size_t k = 0) const { return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : -1; }
  void SkipWhite() {
    while (!End() && IsWhite(Peek())) ++i_;
  }
  size_t pos() const { return i_; }
  // The clamp keeps i_ within the text, so error paths may step over a character without testing
  // for the end, and substr in From and Rest gets a valid start.
  void Advance(size_t n = 1) { i_ = std::min(s_.size(), i_ + n); }
  std::string_view From(size_t start) const { return s_.substr(start, i_ - start); }
  std::string_view Rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

Error ParseHeader(Cursor& c, Unit* unit) {
  const size_t start = c.pos();
  if (c.Peek() == '*') {
    unit->common = true;
    c.Advance();
    const size_t name = c.pos();
    while (!c.End() && IsAlpha(c.Peek())) c.Advance();
    Node node;
    node.name = c.From(name);
    if (node.name.empty()) return {kCommandError, Printable(c.From(start))};
    if (node.name.size() > kMaxMnemonic) return {kProgramMnemonicTooLong, Printable(c.From(start))};
    unit->nodes.push_back(node);
  } else {
    if (c.Peek() == ':') {
      unit->absolute = true;
      c.Advance();
    }
    for (;;) {
      const size_t word = c.pos();
      if (!IsAlpha(c.Peek())) {
        // A header that stops short ("SYST:?") is -100. Any other character is consumed first, so
        // that the -101 text shows it.
        if (c.End() || IsWhite(c.Peek()) || c.Peek() == ';' || c.Peek() == '?' || c.Peek() == ':')
          return {kCommandError, "header expected: " + Printable(c.From(start))};
        c.Advance();
        return {kInvalidCharacter, "in header: " + Printable(c.From(start))};
      }
      while (!c.End() && (IsAlpha(c.Peek()) || IsDigit(c.Peek()) || c.Peek() == '_')) c.Advance();
      Node node;
      if (Error e = SplitSuffix(c.From(word), &node)) return e;
      unit->nodes.push_back(node);
      if (c.Peek() != ':') break;
      c.Advance();
    }
  }
  if (c.Peek() == '?') {
    unit->query = true;
    c.Advance();
  }
  unit->header = c.From(start);
  // Only white space, ';' or the end may follow a header: "DATA,1" fails here and is reported as
  // "DATA,".
  if (!c.End() && !IsWhite(c.Peek()) && c.Peek() != ';') {
    c.Advance();
    return {kHeaderSeparatorError, Printable(c.From(start))};
  }
  return {};
}

// A decimal number: [+-] mantissa [white E white [+-] digits], then an
// optional unit suffix after optional white space.
Error ParseNumber(Cursor& c, Param* p) {
  const size_t start = c.pos();
  if (c.Peek() == '+' || c.Peek() == '-') c.Advance();
  // Counts digits on both sides of the point, so "5." and ".5" are numbers while "." and "+" are
  // not. Leading zeros count towards the limit too.
  size_t digits = 0;
  while (IsDigit(c.Peek())) c.Advance(), ++digits;
  if (c.Peek() == '.') {
    c.Advance();
    while (IsDigit(c.Peek())) c.Advance(), ++digits;
  }
  if (digits == 0) {
    c.Advance();
    return {kInvalidCharacterInNumber, Printable(c.From(start))};
  }
  if (digits > kMaxNumberDigits) return {kTooManyDigits, "number of " + std::to_string(digits) + " digits"};
  // An exponent is 'E' followed by a sign or digit; other letters are a suffix.
  size_t look = 0;
  while (IsWhite(c.Peek(look))) ++look;
  // Looks ahead without moving, because an 'E' may also begin a unit. "1 E 3" is one number and
  // its text keeps the spaces; in "2 EV" no digit follows, so the cursor stays after the 2 and EV
  // becomes the suffix.
  if (c.Peek(look) == 'E' || c.Peek(look) == 'e') {
    size_t after = look + 1;
    while (IsWhite(c.Peek(after))) ++after;
    if (c.Peek(after) == '+' || c.Peek(after) == '-') ++after;
    if (IsDigit(c.Peek(after))) {
      c.Advance(after);
      size_t exp_digits = 0;
      while (IsDigit(c.Peek())) c.Advance(), ++exp_digits;
      if (exp_digits > kMaxExponentDigits) return {kExponentTooLarge, Printable(c.From(start))};
    }
  }
  p->kind = ParamKind::kNumber;
  p->text = c.From(start);
  size_t white = 0;
  while (IsWhite(c.Peek(white))) ++white;
  // White space is consumed only when a suffix follows it; otherwise it is left for ParseUnit to
  // skip.
  if (IsAlpha(c.Peek(white))) {
    c.Advance(white);
    const size_t s = c.pos();
    while (IsAlpha(c.Peek()) || IsDigit(c.Peek()) || c.Peek() == '/' || c.Peek() == '.') c.Advance();
    p->suffix = c.From(s);
    if (p->suffix.size() > kMaxMnemonic) return {kInvalidSuffix, Printable(p->suffix)};
  }
  // Catches a second point, as in "1.2.3", which is reported as "1.2.".
  if (IsDigit(c.Peek()) || c.Peek() == '.') {
    c.Advance();
    return {kInvalidCharacterInNumber, Printable(c.From(start))};
  }
  return {};
}

Error ParseBlockOrNonDecimal(Cursor& c, Param* p) {
  const size_t start = c.pos();
  c.Advance();  // '#'
  const int kind = c.Peek();
  if (kind >= '1' && kind <= '9') {
    const size_t n = kind - '0';
    c.Advance();
    // At most nine digits are read, so the length cannot overflow. "#15hello" has n = 1 and length
    // = 5.
    uint64_t length = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!IsDigit(c.Peek())) return {kInvalidBlockData, "block length digits expected"};
      length = length * 10 + (c.Peek() - '0');
      c.Advance();
    }
    // Must come before substr, which would quietly shorten a block that runs past the end of the
    // message.
    if (length > c.Rest().size())
      return {kInvalidBlockData, "block announces " + std::to_string(length) + " bytes, " +
                                     std::to_string(c.Rest().size()) + " follow"};
    p->kind = ParamKind::kBlock;
    p->text = c.Rest().substr(0, static_cast<size_t>(length));
    // Steps over the data unread, so a ';' or ',' inside it never acts as a separator.
    c.Advance(static_cast<size_t>(length));
    return {};
  }
  if (kind == '0') return {kInvalidBlockData, "indefinite-length block (#0) not accepted"};
  int base = 0;
  // A '#' at the very end has kind -1, which is mapped to 0 and so ends in the default case.
  switch (kind < 0 ? 0 : Upper(static_cast<char>(kind))) {
    case 'H': base = 16; break;
    case 'Q': base = 8; break;
    case 'B': base = 2; break;
    default: c.Advance(); return {kSyntaxError, Printable(c.From(start))};
  }
  c.Advance();
  size_t digits = 0;
  for (;; ++digits) {
    const int d = c.Peek() < 0 ? -1 : Upper(static_cast<char>(c.Peek()));
    // A character that is no digit in any base gets 99, which ends the loop for every base.
    const int v = IsDigit(d) ? d - '0' : (d >= 'A' && d <= 'F') ? d - 'A' + 10 : 99;
    if (v >= base) break;
    c.Advance();
  }
  // The limit counts digits whatever the base; whether the value fits a type is not judged here.
  if (digits == 0 || digits > 64) return {kNumericDataError, Printable(c.From(start))};
  // A digit too large for the base ends the loop above and is refused here: "#B102" gives -121.
  if (IsAlpha(c.Peek()) || IsDigit(c.Peek())) {
    c.Advance();
    return {kInvalidCharacterInNumber, Printable(c.From(start))};
  }
  p->kind = ParamKind::kNonDecimal;
  p->text = c.From(start);
  return {};
}

Error ParseParam(Cursor& c, Param* p) {
  const int ch = c.Peek();
  const size_t start = c.pos();
  if (ch == '"' || ch == '\'') {
    c.Advance();
    for (;;) {
      if (c.End()) return {kInvalidStringData, "string not terminated"};
      if (c.Peek() == ch) {
        // A doubled quote is part of the string, and the other kind of quote is ordinary text.
        if (c.Peek(1) == ch) {
          c.Advance(2);
          continue;
        }
        break;
      }
      c.Advance();
    }
    p->kind = ParamKind::kString;
    p->text = c.From(start + 1);
    // Passed on because the body keeps its doubled quotes, and only this character was doubled as
    // an escape.
    p->suffix = c.From(start).substr(0, 1);  // the quote character
    c.Advance();
    return {};
  }
  if (ch == '#') return ParseBlockOrNonDecimal(c, p);
  if (ch == '+' || ch == '-' || ch == '.' || IsDigit(ch)) return ParseNumber(c, p);
  if (IsAlpha(ch)) {
    while (IsAlpha(c.Peek()) || IsDigit(c.Peek()) || c.Peek() == '_') c.Advance();
    p->kind = ParamKind::kCharacter;
    p->text = c.From(start);
    if (p->text.size() > kMaxMnemonic) return {kInvalidCharacterData, Printable(p->text)};
    return {};
  }
  // Reached by an empty parameter, as in "1,,2" or after a trailing comma.
  if (ch == ',' || ch == ';' || c.End()) return {kSyntaxError, "parameter expected"};
  c.Advance();
  return {kInvalidCharacter, "in parameter: " + Printable(c.From(start))};
}

// On success the cursor is left on ';' or at the end, which Parse relies on to step to the next
// unit.
Error ParseUnit(Cursor& c, Unit* unit, size_t max_params) {
  if (Error e = ParseHeader(c, unit)) return e;
  c.SkipWhite();
  if (c.End() || c.Peek() == ';') return {};
  for (;;) {
    Param p{ParamKind::kCharacter, {}, {}};
    if (Error e = ParseParam(c, &p)) return e;
    // Tested before storing, so exactly max_params parameters are accepted and the next one gives
    // -223.
    if (unit->params.size() >= max_params)
      return {kTooMuchData, "more than " + std::to_string(max_params) + " parameters"};
    unit->params.push_back(p);
    c.SkipWhite();
    if (c.End() || c.Peek() == ';') return {};
    if (c.Peek() != ',') {
      const size_t at = c.pos();
      c.Advance();
      return {kInvalidSeparator, Printable(c.From(at))};
    }
    c.Advance();
    c.SkipWhite();
  }
}

}  // namespace

Parsed Parse(std::string_view message, const Limits& limits) {
  Parsed out;
  Cursor c(message);
  c.SkipWhite();
  if (c.End()) return out;
  for (;;) {
    c.SkipWhite();
    Unit unit;
    if (c.End() || c.Peek() == ';') {
      // An empty unit between separators.
      if (c.End()) return out;
      // "A;;B" keeps unit A and stops here, so B is not parsed.
      out.error = {kSyntaxError, "empty command before ';'"};
      return out;
    }
    if (Error e = ParseUnit(c, &unit, limits.max_params)) {
      out.error = std::move(e);
      // The '?' is read before the parameters, so a bad parameter of a query still sets this.
      out.error_in_query = unit.query;
      return out;
    }
    out.units.push_back(std::move(unit));
    if (c.End()) return out;
    c.Advance();  // ';'
    c.SkipWhite();
    if (c.End()) return out;  // a trailing ';' ends the message
  }
}

}  // namespace kv6420::scpi
