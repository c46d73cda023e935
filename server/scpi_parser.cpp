/*
 * Turns a connection's bytes into parsed SCPI units, resolves their headers and formats replies.
 * Framer::Feed cuts the stream at newlines outside block data and collects a message in a Bytes
 * buffer; Parse splits that message into units of header and parameters; CommandTree::Find matches
 * a unit's header, using the path left by the unit before it. NumberValue, IntegerIn, Boolean and
 * StringValue convert a parameter when a caller wants its value. Framing and parsing both
 * recognise blocks, so their rules for '#' have to stay in step. Parsing stops at the first error
 * but keeps the units ahead of it.
 */
#include "server/scpi_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace kv6420::scpi {
namespace {

// Longest mnemonic IEEE 488.2 allows, and bounds that keep numbers sane.
constexpr size_t kMaxMnemonic = 12;
// Six digits keep a suffix at 999999 or below, which fits an int, so SplitSuffix needs no overflow
// check after from_chars.
constexpr size_t kMaxSuffixDigits = 6;
// Also sizes the buffer in NumberValue: 255 digits plus two signs, point, E and four exponent
// digits make 263 characters, within its 271.
constexpr size_t kMaxNumberDigits = 255;
// 1E9999 still passes here; NumberValue turns it down because the value does not fit a double.
constexpr size_t kMaxExponentDigits = 4;
constexpr size_t kMaxDetail = 160;
// Upper bound on what is reserved in one step for a block, so a large announced length does not
// claim its memory before data arrives.
constexpr uint64_t kReserveAhead = uint64_t{4} << 20;
// A message this short before a block moves to align the block's data.
constexpr size_t kShortEnoughToShift = 4096;

// Bytes as ints; -1 stands past the end and is none of these.
bool IsWhite(int c) { return c >= 0 && c <= 0x20 && c != '\n'; }
bool IsAlpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares without regard to ASCII case, independent of the locale.
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Header text fit for an error message: printable, short.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxDetail)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7F || c == '"') ? '?' : c;
  }
  if (text.size() > kMaxDetail) out += "...";
  return out;
}

// Splits a mnemonic with trailing digits into name and suffix.
Error SplitSuffix(std::string_view word, Node* node) {
  // Only trailing digits form the suffix: SEGM12 gives SEGM and 12, while A1B2 gives A1B and 2.
  size_t end = word.size();
  while (end > 0 && IsDigit(static_cast<unsigned char>(word[end - 1]))) --end;
  node->name = word.substr(0, end);
  if (node->name.size() > kMaxMnemonic)
    return {kProgramMnemonicTooLong, Printable(word)};
  // Without digits the node's suffix keeps its default; MatchNodes reads a negative one as not
  // given.
  if (end == word.size()) return {};
  const std::string_view digits = word.substr(end);
  if (digits.size() > kMaxSuffixDigits) return {kHeaderSuffixOutOfRange, Printable(word)};
  int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  node->suffix = v;
  return {};
}

// Forward reader over one message. Peek gives -1 past the end and Advance stops there, so the
// parsing functions can look ahead without bounds checks of their own.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool End() const { return i_ >= s_.size(); }
  // The cast keeps bytes from 0x80 up positive; as plain signed chars, 0xFF would look like the
  // end.
  int Peek(size_t k = 0) const { return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : -1; }
  void SkipWhite() {
    while (!End() && IsWhite(Peek())) ++i_;
  }
  size_t pos() const { return i_; }
  void Advance(size_t n = 1) { i_ = std::min(s_.size(), i_ + n); }
  std::string_view From(size_t start) const { return s_.substr(start, i_ - start); }
  std::string_view Rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Fills the unit from "*NAME" or from mnemonics joined by colons, then takes an optional '?'. On
// success the cursor rests on white space, ';' or the end.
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
    // A common name takes letters alone, so "*IDN2" stops at the 2 and fails the separator check
    // below.
    if (node.name.size() > kMaxMnemonic) return {kProgramMnemonicTooLong, Printable(c.From(start))};
    unit->nodes.push_back(node);
  } else {
    if (c.Peek() == ':') {
      // A leading colon makes Find ignore the path of the preceding unit.
      unit->absolute = true;
      c.Advance();
    }
    for (;;) {
      const size_t word = c.pos();
      if (!IsAlpha(c.Peek())) {
        // A separator or the end here means a mnemonic is missing, as in "SYST:"; another
        // character is reported as invalid, and is consumed first so that the error text shows it.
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
  // Taken after the '?', so an undefined header is reported as the client sent it.
  unit->header = c.From(start);
  if (!c.End() && !IsWhite(c.Peek()) && c.Peek() != ';') {
    c.Advance();
    return {kHeaderSeparatorError, Printable(c.From(start))};
  }
  return {};
}

// A decimal number: [+-] mantissa [white E white [+-] digits], then an
// optional unit suffix after optional white space.
Error ParseNumber(Cursor& c, Param* p) {
  // The saved start lets both the value text and the error messages be cut from the input as
  // written.
  const size_t start = c.pos();
  if (c.Peek() == '+' || c.Peek() == '-') c.Advance();
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "+" do not.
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
  // Looks ahead without consuming, because the E may begin a unit: "5 E 3" has an exponent, "5 EX"
  // has the suffix EX.
  if (c.Peek(look) == 'E' || c.Peek(look) == 'e') {
    size_t after = look + 1;
    while (IsWhite(c.Peek(after))) ++after;
    if (c.Peek(after) == '+' || c.Peek(after) == '-') ++after;
    if (IsDigit(c.Peek(after))) {
      // Steps over the white space, the E and the sign together; the exponent's digits are counted
      // next.
      c.Advance(after);
      size_t exp_digits = 0;
      while (IsDigit(c.Peek())) c.Advance(), ++exp_digits;
      if (exp_digits > kMaxExponentDigits) return {kExponentTooLarge, Printable(c.From(start))};
    }
  }
  p->kind = ParamKind::kNumber;
  // The text ends before the unit: "10 MHz" leaves "10" here and "MHz" in suffix. Inner white
  // space, as in "1 E 3", stays and is dropped by NumberValue.
  p->text = c.From(start);
  size_t white = 0;
  while (IsWhite(c.Peek(white))) ++white;
  // White space is consumed only when a letter follows; otherwise ParseUnit skips it.
  if (IsAlpha(c.Peek(white))) {
    c.Advance(white);
    const size_t s = c.pos();
    while (IsAlpha(c.Peek()) || IsDigit(c.Peek()) || c.Peek() == '/' || c.Peek() == '.') c.Advance();
    p->suffix = c.From(s);
    if (p->suffix.size() > kMaxMnemonic) return {kInvalidSuffix, Printable(p->suffix)};
  }
  // Catches a second point, as in "1.2.3" or "1E3.5", which would otherwise be reported as a bad
  // separator.
  if (IsDigit(c.Peek()) || c.Peek() == '.') {
    c.Advance();
    return {kInvalidCharacterInNumber, Printable(c.From(start))};
  }
  return {};
}

// Reads "#15hello" as a block whose text is "hello" (one length digit, length 5), and "#H1F" as a
// non-decimal number.
Error ParseBlockOrNonDecimal(Cursor& c, Param* p) {
  const size_t start = c.pos();
  c.Advance();  // '#'
  const int kind = c.Peek();
  if (kind >= '1' && kind <= '9') {
    const size_t n = kind - '0';
    c.Advance();
    uint64_t length = 0;
    // At most nine digits are read, so the length stays below 10^9 and cannot overflow.
    for (size_t i = 0; i < n; ++i) {
      if (!IsDigit(c.Peek())) return {kInvalidBlockData, "block length digits expected"};
      length = length * 10 + (c.Peek() - '0');
      c.Advance();
    }
    // Checked before the cursor moves, since Advance would quietly stop at the end: "#210abc"
    // announces 10 bytes but 3 follow.
    if (length > c.Rest().size())
      return {kInvalidBlockData, "block announces " + std::to_string(length) + " bytes, " +
                                     std::to_string(c.Rest().size()) + " follow"};
    p->kind = ParamKind::kBlock;
    p->text = c.Rest().substr(0, static_cast<size_t>(length));
    c.Advance(static_cast<size_t>(length));
    return {};
  }
  if (kind == '0') return {kInvalidBlockData, "indefinite-length block (#0) not accepted"};
  int base = 0;
  // The end of input, -1, is mapped to 0 so that it reaches the default case.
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
    // 99 is above the three bases, so a character that is no digit ends the loop just as an 8 does
    // in octal.
    const int v = IsDigit(d) ? d - '0' : (d >= 'A' && d <= 'F') ? d - 'A' + 10 : 99;
    if (v >= base) break;
    c.Advance();
  }
  if (digits == 0 || digits > 64) return {kNumericDataError, Printable(c.From(start))};
  // "#B102" is refused here rather than read as #B10 with a stray 2 behind it.
  if (IsAlpha(c.Peek()) || IsDigit(c.Peek())) {
    c.Advance();
    return {kInvalidCharacterInNumber, Printable(c.From(start))};
  }
  p->kind = ParamKind::kNonDecimal;
  // The prefix stays in the text because NumberValue picks the base from its second character.
  p->text = c.From(start);
  return {};
}

// The first character decides the kind of parameter. On success the cursor stands just past it,
// before white space or a comma.
Error ParseParam(Cursor& c, Param* p) {
  const int ch = c.Peek();
  const size_t start = c.pos();
  if (ch == '"' || ch == '\'') {
    c.Advance();
    for (;;) {
      if (c.End()) return {kInvalidStringData, "string not terminated"};
      if (c.Peek() == ch) {
        // A doubled quote is part of the string, so both are skipped; they stay in the text until
        // StringValue folds them into one.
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
    // StringValue needs to know which quote was used, since only that one is doubled inside the
    // string.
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
  // Reached for an empty parameter, as in "1,,2", or for a comma with nothing after it.
  if (ch == ',' || ch == ';' || c.End()) return {kSyntaxError, "parameter expected"};
  c.Advance();
  return {kInvalidCharacter, "in parameter: " + Printable(c.From(start))};
}

// On success the cursor is at the end or on the ';', and Parse depends on this to step over
// exactly one separator.
Error ParseUnit(Cursor& c, Unit* unit, size_t max_params) {
  if (Error e = ParseHeader(c, unit)) return e;
  c.SkipWhite();
  if (c.End() || c.Peek() == ';') return {};
  for (;;) {
    Param p{ParamKind::kCharacter, {}, {}};
    if (Error e = ParseParam(c, &p)) return e;
    // Tested after the parameter is parsed, so a syntax error in the surplus one is reported ahead
    // of the count. Exactly max_params parameters are accepted.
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
  // Codes without a case of their own get this general text.
  return "Error";
}

std::string ErrorEntry(const Error& e) {
  std::string text = CodeText(e.code);
  // A detail of FOO under kUndefinedHeader yields the code, a comma and "Undefined header;FOO" in
  // quotes. Printable also cuts long details.
  if (!e.detail.empty()) text += ";" + Printable(e.detail);
  return std::to_string(e.code) + "," + Quoted(text);
}

// ---- framing

Bytes::Bytes(Bytes&& other) noexcept
    : data_(other.data_), front_(other.front_), size_(other.size_), capacity_(other.capacity_) {
  // Without this both objects would hand the same buffer to Spares when destroyed.
  other.data_ = nullptr;
  other.front_ = other.size_ = other.capacity_ = 0;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    // Giving up the old buffer first leaves zeros here, so the swaps leave the source empty. The
    // self-assignment test keeps a message from releasing its own data.
    Release();
    std::swap(data_, other.data_);
    std::swap(front_, other.front_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  return *this;
}

namespace {

// Large message buffers are kept for the next message rather than given back
// to the system: a fresh one costs a page fault and a zeroed page for every
// 4 KiB the socket fills, more than the copies the server avoids. A few are
// kept, of a bounded size; they are taken and given on any thread.
class Spares {
 public:
  static constexpr size_t kSmallest = size_t{256} << 10;
  // With two buffers kept, idle memory is bounded at 32 MiB.
  static constexpr size_t kLargest = size_t{16} << 20;
  static constexpr size_t kKept = 2;

  // A kept buffer of at least n bytes (and its capacity), or null.
  char* Take(size_t n, size_t* capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count_; ++i) {
      // Takes the first buffer that is large enough, not the tightest fit; its capacity may be
      // well above n.
      if (kept_[i].capacity < n) continue;
      char* p = kept_[i].data;
      *capacity = kept_[i].capacity;
      // The last entry fills the gap, which keeps the kept buffers in the first count_ places.
      kept_[i] = kept_[--count_];
      return p;
    }
    return nullptr;
  }
  // Keeps the buffer, or frees it.
  void Give(char* p, size_t capacity) {
    // Empty and moved-from buffers arrive here with null.
    if (!p) return;
    if (capacity >= kSmallest && capacity <= kLargest) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ < kKept) {
        kept_[count_++] = {p, capacity};
        return;
      }
    }
    // Runs outside the lock. Buffers given here must come from the malloc family, as those from
    // Reserve do.
    std::free(p);
  }

 private:
  struct Kept {
    char* data;
    size_t capacity;
  };
  std::mutex mutex_;
  Kept kept_[kKept] = {};
  size_t count_ = 0;
};

Spares& TheSpares() {
  static Spares* spares = new Spares;  // never destroyed: messages may outlive statics at exit
  return *spares;
}

}  // namespace

Bytes::~Bytes() { TheSpares().Give(data_, capacity_); }

// Leaves an empty buffer that can be filled again; the storage goes to Spares or is freed.
void Bytes::Release() {
  TheSpares().Give(data_, capacity_);
  data_ = nullptr;
  front_ = size_ = capacity_ = 0;
}

// Makes room for n more bytes beyond size_. Pointers into the buffer may be invalid afterwards.
void Bytes::Reserve(size_t n) {
  if (capacity_ - size_ >= n) return;
  // Growing by at least half keeps repeated small appends cheap: a full 1000-byte buffer asked for
  // 10 more goes to 1500, not 1010.
  const size_t want = std::max({size_ + n, capacity_ + capacity_ / 2, size_t{64}});
  // A spare when little is to be copied into it; realloc moves large contents by remapping.
  if (want >= Spares::kSmallest && size_ <= Spares::kSmallest) {
    size_t capacity = 0;
    if (char* spare = TheSpares().Take(want, &capacity)) {
      // Copies from offset 0, including the gap before front_, so front_ and size_ remain right.
      // The test avoids memcpy from null.
      if (size_ > 0) std::memcpy(spare, data_, size_);
      TheSpares().Give(data_, capacity_);
      data_ = spare;
      capacity_ = capacity;
      return;
    }
  }
  char* grown = static_cast<char*>(std::realloc(data_, want));
  // A failed realloc leaves the old block alone, so data_ still owns it when this throws.
  if (!grown) throw std::bad_alloc();
  data_ = grown;
  capacity_ = want;
}

// The source must lie outside this buffer, since Reserve may move the contents before the copy.
void Bytes::Append(const char* p, size_t n) {
  Reserve(n);
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

// Shifts the contents up so that the next appended byte falls on an aligned offset. With size_ 21
// and alignment 8 the pad is 3: front_ moves on by 3 and size_ becomes 24. Longer contents are
// left unaligned to spare the move.
void Bytes::AlignEnd(size_t alignment, size_t short_enough) {
  if (size() > short_enough) return;
  // The pad is smaller than the alignment, so this is room enough for the shift.
  Reserve(alignment);
  // malloc's buffers are aligned at least this far.
  const size_t pad = (alignment - size_ % alignment) % alignment;
  if (pad == 0) return;
  std::memmove(data_ + front_ + pad, data_ + front_, size_ - front_);
  front_ += pad;
  size_ += pad;
}

// Lets a caller receive block data straight into the message instead of copying it through Feed.
// Null with zero room means no block is being stored, and the bytes have to go through Feed.
char* Framer::BlockSpace(size_t* room) {
  *room = 0;
  if (state_ != State::kBlockData || !storing_ || block_left_ == 0) return nullptr;
  char* at = current_.bytes.Space(room);
  if (*room == 0) {
    current_.bytes.Reserve(static_cast<size_t>(std::min<uint64_t>(block_left_, kReserveAhead)));
    at = current_.bytes.Space(room);
  }
  *room = static_cast<size_t>(std::min<uint64_t>(*room, block_left_));
  // The room is capped at the rest of the block, so what follows the block still reaches Feed and
  // is framed there.
  return at;
}

// Must follow a BlockSpace call, with n no larger than the room it gave; a larger n would wrap
// block_left_.
void Framer::BlockReceived(size_t n) {
  // The block's length was checked against the limits when it was announced.
  current_.bytes.Commit(n);
  partial_ = true;
  cr_pending_ = false;
  block_left_ -= n;
  if (block_left_ == 0) state_ = State::kText;
  block_ended_ = block_left_ == 0;
}

// Keeps the first error and drops the stored bytes. Scanning goes on, so the end of the refused
// message is still found and the next one starts cleanly.
void Framer::Refuse(int code, std::string detail) {
  if (!current_.error) current_.error = {code, std::move(detail)};
  storing_ = false;
  current_.bytes.Release();
}

void Framer::Store(const char* p, size_t n) {
  // Set even for refused messages: their remaining bytes are still under way.
  partial_ = true;
  if (!storing_) return;
  if (current_.bytes.size() + n > limits_.max_message) {
    Refuse(kTooMuchData, "message longer than " + std::to_string(limits_.max_message) + " bytes");
    return;
  }
  current_.bytes.Append(p, n);
}

void Framer::EndMessage(std::deque<Message>& out) {
  // Strips the CR of a CR LF ending. A block whose last byte is 0x0D keeps it, because block data
  // clears cr_pending_.
  if (storing_ && cr_pending_ && !current_.bytes.empty()) current_.bytes.PopBack();
  // Blank lines vanish here, while a refused message is passed on without bytes so that its error
  // gets reported.
  if (!current_.bytes.empty() || current_.error) out.push_back(std::move(current_));
  current_ = Message{};
  partial_ = false;
  storing_ = true;
  text_bytes_ = 0;
  cr_pending_ = false;
  block_ended_ = false;
  state_ = State::kText;
}

// Accepts pieces cut at arbitrary points, since the state, the counters and a pending CR live in
// members. Finished messages are appended to out in order of arrival.
void Framer::Feed(std::string_view data, std::deque<Message>& out) {
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    if (state_ != State::kBlockData) block_ended_ = false;
    switch (state_) {
      case State::kText:
      case State::kQuote: {
        // A run of ordinary bytes at once.
        const char* q = p;
        if (state_ == State::kText) {
          while (q < end && *q != '\n' && *q != '"' && *q != '\'' && *q != '#') ++q;
        } else {
          while (q < end && *q != '\n' && *q != quote_) ++q;
        }
        if (q > p) {
          // Counts text but not block data or length digits, so a large block does not use up the
          // line limit.
          text_bytes_ += static_cast<size_t>(q - p);
          if (text_bytes_ > limits_.max_text)
            Refuse(kTooMuchData, "line longer than " + std::to_string(limits_.max_text) + " bytes");
          Store(p, static_cast<size_t>(q - p));
          cr_pending_ = q[-1] == '\r';
          p = q;
          continue;
        }
        const char c = *p++;
        // A newline ends the message even inside quotes, so an unclosed string spoils one line and
        // not the stream; Parse then reports it.
        if (c == '\n') {
          EndMessage(out);
          continue;
        }
        ++text_bytes_;
        Store(&c, 1);
        cr_pending_ = false;
        if (state_ == State::kQuote) {
          state_ = State::kText;  // the closing quote; a doubled one reopens at once
        } else if (c == '#') {
          state_ = State::kHash;
        } else {
          state_ = State::kQuote;
          quote_ = c;
        }
        continue;
      }
      case State::kHash: {
        // Looked at but not yet consumed: in "#H1F" or "#" before a newline, the character is
        // handled again as text.
        const char c = *p;
        if (c >= '1' && c <= '9') {
          digits_left_ = c - '0';
          block_length_ = 0;
          state_ = State::kBlockLength;
          Store(p++, 1);
        } else if (c == '0') {
          Refuse(kInvalidBlockData, "indefinite-length block (#0) not accepted");
          Store(p++, 1);
          state_ = State::kText;
        } else {
          state_ = State::kText;  // #H, #Q, #B numbers, or not a block: text again
        }
        continue;
      }
      case State::kBlockLength: {
        const char c = *p;
        // The offending byte is left in place, so a newline here still ends the message.
        if (c < '0' || c > '9') {
          Refuse(kInvalidBlockData, "block length digits expected");
          state_ = State::kText;
          continue;
        }
        block_length_ = block_length_ * 10 + static_cast<uint64_t>(c - '0');
        Store(p++, 1);
        // For "#3100" the length goes 1, 10, 100 before the block begins.
        if (--digits_left_ > 0) continue;
        if (block_length_ > limits_.max_block || current_.bytes.size() + block_length_ > limits_.max_message)
          Refuse(kTooMuchData, "block of " + std::to_string(block_length_) + " bytes; at most " +
                                   std::to_string(std::min(limits_.max_block, limits_.max_message)));
        // A refused block is counted off too; otherwise newlines in its data would be taken for
        // message ends.
        block_left_ = block_length_;
        state_ = block_left_ > 0 ? State::kBlockData : State::kText;
        // Room for the data as it comes, but not for a size only announced;
        // words start on a word boundary, to be used where they lie.
        if (storing_) {
          current_.bytes.AlignEnd(8, kShortEnoughToShift);
          current_.bytes.Reserve(static_cast<size_t>(std::min<uint64_t>(block_left_, kReserveAhead)));
        }
        continue;
      }
      case State::kBlockData: {
        // Takes what this piece holds of the block, whatever the byte values are.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block_left_, static_cast<uint64_t>(end - p)));
        Store(p, n);
        p += n;
        block_left_ -= n;
        cr_pending_ = false;
        if (block_left_ == 0) state_ = State::kText;
        block_ended_ = block_left_ == 0;
        continue;
      }
    }
  }
}

// ---- parsing

Parsed Parse(std::string_view message, const Limits& limits) {
  // Collects units until the end or the first error; the units before an error stay in the result
  // together with it.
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
      // "A;;B" yields unit A and this error, and B is not parsed.
      out.error = {kSyntaxError, "empty command before ';'"};
      return out;
    }
    if (Error e = ParseUnit(c, &unit, limits.max_params)) {
      out.error = std::move(e);
      return out;
    }
    out.units.push_back(std::move(unit));
    if (c.End()) return out;
    c.Advance();  // ';'
    c.SkipWhite();
    if (c.End()) return out;  // a trailing ';' ends the message
  }
}

// ---- parameter values

std::optional<double> NumberValue(const Param& p) {
  if (p.kind == ParamKind::kNonDecimal) {
    // The parser let through just H, Q and B, so what is neither H nor Q is binary.
    const int base = Upper(p.text[1]) == 'H' ? 16 : Upper(p.text[1]) == 'Q' ? 8 : 2;
    double v = 0;
    for (char d : p.text.substr(2)) {
      const char u = Upper(d);
      // #H1F goes 1, then 1 * 16 + 15 = 31. Beyond 2^53 the double rounds.
      v = v * base + (IsDigit(static_cast<unsigned char>(u)) ? u - '0' : u - 'A' + 10);
    }
    return v;
  }
  if (p.kind != ParamKind::kNumber) return std::nullopt;
  char buf[kMaxNumberDigits + 16];
  size_t n = 0;
  for (char ch : p.text) {
    // from_chars accepts no white space inside a number, so "1 E 3" is packed to "1E3".
    if (IsWhite(static_cast<unsigned char>(ch))) continue;
    if (n + 1 >= sizeof buf) return std::nullopt;
    buf[n++] = ch;
  }
  const char* first = buf;
  // from_chars takes a leading minus but not a leading plus.
  if (n > 0 && buf[0] == '+') ++first;
  double v = 0;
  const auto r = std::from_chars(first, buf + n, v);
  // Requires that the whole text was used and that the value is finite, so an overflowing exponent
  // gives no value.
  if (r.ec != std::errc() || r.ptr != buf + n || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Accepts a plain number, a non-decimal one, or MIN and MAX for the bounds. The name in what
// starts the error text.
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
  // Rounding comes before the range test: with a maximum of 10, 10.4 is accepted as 10 and 10.6 is
  // refused. In the default rounding mode halves go to the even neighbour, so 2.5 gives 2.
  const double rounded = std::nearbyint(*v);
  if (rounded < static_cast<double>(min) || rounded > static_cast<double>(max)) {
    r.error = {kDataOutOfRange, std::string(what) + " " + Printable(p.text) + " not in " + range};
    return r;
  }
  r.value = static_cast<int64_t>(rounded);
  return r;
}

bool IsWord(const Param& p, std::string_view mnemonic) {
  if (p.kind != ParamKind::kCharacter) return false;
  // The short form is the mnemonic without its lower-case letters: MINimum accepts MIN and
  // MINIMUM, but not MINI.
  std::string short_form;
  for (char c : mnemonic)
    if (!(c >= 'a' && c <= 'z')) short_form += c;
  return SameWord(p.text, mnemonic) || SameWord(p.text, short_form);
}

std::optional<bool> Boolean(const Param& p) {
  if (IsWord(p, "ON")) return true;
  if (IsWord(p, "OFF")) return false;
  // Numbers are rounded first, so 0.4 is false and 2 is true. A number with a unit, or a
  // non-decimal one, gives no value.
  if (p.kind == ParamKind::kNumber && p.suffix.empty()) {
    const std::optional<double> v = NumberValue(p);
    if (v) return std::nearbyint(*v) != 0;
  }
  return std::nullopt;
}

std::string StringValue(const Param& p) {
  std::string out;
  const char q = p.suffix.empty() ? '"' : p.suffix[0];
  for (size_t i = 0; i < p.text.size(); ++i) {
    out += p.text[i];
    // Skips the second of a doubled quote. The other quote character is left alone, so "" inside a
    // single-quoted string remains two characters.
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
  // Digit count, then length, then data: "hello" becomes #15hello.
  out += static_cast<char>('0' + length.size());
  out += length;
  out.append(bytes.data(), bytes.size());
  return out;
}

std::string Quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      // Two hex digits, high half first, so a newline is written as \x0A.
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

// ---- command tables

CommandTree::CommandTree(const std::vector<CommandDef>& defs) {
  // Compiles a header pattern into nodes by scanning its characters; brackets, colons and the end
  // of the text close a node.
  for (const CommandDef& def : defs) {
    Entry e{def, false, {}};
    std::string_view h = def.header;
    if (!h.empty() && h[0] == '*') {
      e.common = true;
      h.remove_prefix(1);
    }
    bool optional = false;
    PatternNode node;
    auto finish = [&] {
      if (!node.long_form.empty()) {
        // The short form has to be taken before the next step turns the long form into capitals:
        // SYSTem gives SYST and SYSTEM.
        for (char c : node.long_form)
          if (!(c >= 'a' && c <= 'z')) node.short_form += c;
        for (char& c : node.long_form) c = Upper(c);
        e.nodes.push_back(node);
      }
      node = PatternNode{};
      // The next node inherits the bracket state, so several nodes inside one pair of brackets
      // would all be optional. An empty node, as between '[' and ':', is dropped above.
      node.optional = optional;
    };
    for (char c : h) {
      if (c == '[') {
        finish();
        optional = true;
        node.optional = true;
      } else if (c == ']') {
        finish();
        optional = false;
        node.optional = false;
      } else if (c == ':') {
        finish();
      } else if (c == '#') {
        node.suffix = true;
      } else {
        node.long_form += c;
      }
    }
    finish();
    entries_.push_back(std::move(e));
  }
}

// Matches recursively, trying a node first as present and then, if optional, as left out. FREQ
// fits "[SOURce#]:FREQuency[:CW]" by skipping the first and last nodes.
bool CommandTree::MatchNodes(const std::vector<PatternNode>& pattern, size_t pi, const std::vector<Node>& nodes,
                             size_t ni, int* suffix) {
  if (pi == pattern.size()) return ni == nodes.size();
  const PatternNode& pn = pattern[pi];
  if (ni < nodes.size()) {
    const Node& n = nodes[ni];
    const bool name = SameWord(n.name, pn.short_form) || SameWord(n.name, pn.long_form);
    // A suffix is refused where the pattern has no '#'; where it has one, the suffix may be
    // missing.
    if (name && (n.suffix < 0 || pn.suffix)) {
      // Saved so that an attempt that fails further along leaves no suffix behind.
      const int before = *suffix;
      if (pn.suffix && n.suffix >= 0) *suffix = n.suffix;
      if (MatchNodes(pattern, pi + 1, nodes, ni + 1, suffix)) return true;
      *suffix = before;
    }
  }
  return pn.optional && MatchNodes(pattern, pi + 1, nodes, ni, suffix);
}

CommandTree::Match CommandTree::Find(const Unit& unit, const std::vector<Node>& path) const {
  Match m;
  bool header_known = false;
  // An unresolved or common command leaves the path as it was.
  m.next_path = path;
  auto search = [&](const std::vector<Node>& nodes) {
    for (const Entry& e : entries_) {
      if (e.common != unit.common) continue;
      int suffix = -1;
      if (e.common) {
        if (nodes.size() != 1 || !SameWord(nodes[0].name, e.nodes[0].long_form)) continue;
      } else if (!MatchNodes(e.nodes, 0, nodes, 0, &suffix)) {
        continue;
      }
      // The search goes on after a row with the wrong form, since a later row may supply it; the
      // flag just sharpens the error text.
      header_known = true;
      if (unit.query ? !e.def.query : !e.def.set) continue;
      m.id = e.def.id;
      m.suffix = suffix;
      // The path is the header without its last node: after SYST:ERR:COUN? it is SYST:ERR, so a
      // following NEXT? resolves as SYST:ERR:NEXT?.
      if (!e.common && !nodes.empty()) m.next_path.assign(nodes.begin(), nodes.end() - 1);
      return true;
    }
    return false;
  };
  // A relative header is tried under the current path first and then from the root, so the path's
  // reading wins when both exist.
  if (!unit.common && !unit.absolute && !path.empty()) {
    std::vector<Node> full = path;
    full.insert(full.end(), unit.nodes.begin(), unit.nodes.end());
    if (search(full)) return m;
  }
  if (search(unit.nodes)) return m;
  m.error = {kUndefinedHeader, Printable(unit.header) +
                                   (header_known ? (unit.query ? " has no query form" : " is a query only") : "")};
  return m;
}

}  // namespace kv6420::scpi
