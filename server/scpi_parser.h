// SCPI over a byte stream, without sockets or card: cutting the stream into
// program messages (LF-terminated, definite-length blocks kept whole), parsing
// a message into program message units (headers and parameters), resolving a
// header against a command table with SCPI's short/long forms, optional nodes,
// numeric suffixes and the current-path rule after ';', and the standard error
// codes. Everything here takes untrusted bytes: every limit is checked and no
// input reads outside what it was given.
#ifndef KV6420_SERVER_SCPI_PARSER_H
#define KV6420_SERVER_SCPI_PARSER_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv6420::scpi {

// The standard SCPI error codes the instrument reports.
enum Code : int {
  kNoError = 0,
  kCommandError = -100,
  kInvalidCharacter = -101,
  kSyntaxError = -102,
  kInvalidSeparator = -103,
  kDataTypeError = -104,
  kParameterNotAllowed = -108,
  kMissingParameter = -109,
  kHeaderSeparatorError = -111,
  kProgramMnemonicTooLong = -112,
  kUndefinedHeader = -113,
  kHeaderSuffixOutOfRange = -114,
  kNumericDataError = -120,
  kInvalidCharacterInNumber = -121,
  kExponentTooLarge = -123,
  kTooManyDigits = -124,
  kInvalidSuffix = -131,
  kSuffixNotAllowed = -138,
  kInvalidCharacterData = -141,
  kInvalidStringData = -151,
  kInvalidBlockData = -161,
  kExecutionError = -200,
  kCommandProtected = -203,
  kSettingsConflict = -221,
  kDataOutOfRange = -222,
  kTooMuchData = -223,
  kIllegalParameterValue = -224,
  kHardwareError = -240,
  kHardwareMissing = -241,
  kQueueOverflow = -350,
  kQueryDeadlocked = -430,
};

// The standard text of a code ("Undefined header").
const char* CodeText(int code);

struct Error {
  int code = kNoError;
  std::string detail;  // what was wrong, for the error queue entry
  explicit operator bool() const { return code != kNoError; }
};

// The queue entry as SYSTem:ERRor? gives it: -113,"Undefined header;FOO",
// a SCPI string (inner quotes doubled, control bytes as \xHH) of at most 255
// characters.
std::string ErrorEntry(const Error& e);

// A block over max_block, up to max_large_block, is a large one: a
// full-memory sequence's JSON (about 100 MB). Every framer made from one
// Limits shares one place for it: while a message holds a large block,
// another large block is refused (-223) and skipped, so the server holds
// one such message at a time, whatever its clients send.
struct LargeBlockSlot {
  std::atomic<bool> taken{false};
};

struct Limits {
  size_t max_text = size_t{16} << 20;     // message bytes outside blocks
  size_t max_block = size_t{32} << 20;    // bytes of one block: the whole memory
  size_t max_message = size_t{48} << 20;  // text and blocks together (a large block adds its excess)
  size_t max_params = size_t{1} << 21;    // parameters of one unit: a channel's samples as a list
  size_t max_large_block = size_t{128} << 20;
  std::shared_ptr<LargeBlockSlot> large = std::make_shared<LargeBlockSlot>();
};

// A message's bytes in one malloc'd buffer, grown by realloc (which moves a
// large buffer by remapping its pages rather than copying them). A few unused
// bytes in front can put a block's data on an 8-byte boundary, so its 16-bit
// words are used where the socket put them.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();

  std::string_view view() const { return data_ ? std::string_view(data_ + front_, size_ - front_) : std::string_view(); }
  size_t size() const { return size_ - front_; }
  bool empty() const { return size_ == front_; }
  void Append(const char* p, size_t n);
  void PopBack() {
    if (!empty()) --size_;
  }
  // Room for at least n more bytes without a move.
  void Reserve(size_t n);
  // Where the next bytes go and how many fit there now (not initialised);
  // Commit(n) then takes n of them.
  char* Space(size_t* room) {
    *room = capacity_ - size_;
    return data_ + size_;
  }
  void Commit(size_t n) { size_ += n; }
  // Shifts short contents so that the next byte appended lies on an
  // `alignment` boundary; longer contents stay where they are.
  void AlignEnd(size_t alignment, size_t short_enough);
  // Frees the buffer.
  void Release();

 private:
  char* data_ = nullptr;
  size_t front_ = 0;  // unused bytes before the contents
  size_t size_ = 0;   // front_ included
  size_t capacity_ = 0;
};

// One program message, without its LF (and a CR before it).
struct Message {
  Bytes bytes;
  // Set when the framer refused the message (too long, bad block header):
  // then nothing of it may run.
  Error error;
  // Held while the message has a large block; gives the place back when
  // the message (and every job using its words) is gone.
  std::shared_ptr<void> large;
  std::string_view text() const { return bytes.view(); }
};


// Cuts a byte stream into program messages. Inside a definite-length block
// (#<n><length><bytes>) every byte is data, LF included; a block header whose
// length is over the limits is refused and exactly its announced bytes are
// skipped, so block data never runs as commands. An indefinite-length block
// (#0) cannot be told apart from its terminator on a stream and is refused.
class Framer {
 public:
  explicit Framer(const Limits& limits = {}) : limits_(limits), message_limit_(limits.max_message) {}
  void Feed(std::string_view data, std::deque<Message>& out);
  // While a block's data is coming: where its next bytes go in the message
  // and how many of them fit (at most what the block still lacks), so a
  // socket reads them straight into place; BlockReceived(n) then counts n of
  // them in. Nothing (room 0) anywhere else, and for a refused message.
  char* BlockSpace(size_t* room);
  void BlockReceived(size_t n);
  // Bytes of an unfinished message are held: a connection that ends now
  // cuts it off, and it must not run.
  bool Partial() const { return partial_; }
  // The last byte fed was a definite-length block's last: a message sent
  // without a terminator can end here (VXI-11 writes without END).
  bool AtBlockEnd() const { return state_ == State::kText && block_ended_; }

 private:
  enum class State { kText, kQuote, kHash, kBlockLength, kBlockData };
  void Refuse(int code, std::string detail);
  void Store(const char* p, size_t n);
  void EndMessage(std::deque<Message>& out);

  Limits limits_;
  State state_ = State::kText;
  char quote_ = 0;
  Message current_;
  bool partial_ = false;
  bool storing_ = true;   // false once the message is refused: bytes are only skipped
  size_t text_bytes_ = 0;
  int digits_left_ = 0;
  uint64_t block_left_ = 0;
  uint64_t block_length_ = 0;
  size_t message_limit_;    // max_message, raised while a large block is held
  bool TakeLarge();
    bool cr_pending_ = false;  // a CR was the last text byte
  bool block_ended_ = false;
};

// One header node: mnemonic and numeric suffix (-1 when none was written).
struct Node {
  std::string_view name;
  int suffix = -1;
};

enum class ParamKind { kNumber, kNonDecimal, kCharacter, kString, kBlock };

// One parameter as written. kNumber: the number's text and its unit suffix
// ("1.5", "MHZ"); kNonDecimal: "#H1F"; kCharacter: the word; kString: the body
// between the quotes (doubled quotes still doubled); kBlock: the data bytes.
struct Param {
  ParamKind kind;
  std::string_view text;
  std::string_view suffix;
};

// One program message unit: a common (*IDN?) or SCPI header and its parameters.
struct Unit {
  bool common = false;
  bool absolute = false;  // the header began with ':'
  bool query = false;
  std::vector<Node> nodes;
  std::vector<Param> params;
  std::string_view header;  // as written, for error messages
};

// The units of a message up to the first one that does not parse, and why
// that one did not. Views point into the message's bytes.
struct Parsed {
  std::vector<Unit> units;
  Error error;
  bool error_in_query = false;  // the unit that did not parse has a query header
};

Parsed Parse(std::string_view message, const Limits& limits = {});

// ---- parameter values

// The value of a decimal number (with an optional unit suffix left to the
// caller) or of #H, #Q and #B non-decimal numbers.
std::optional<double> NumberValue(const Param& p);
// A whole number from min to max; MINimum and MAXimum name the ends. A
// fractional value is refused (-224), not rounded. Fails with -104,
// -121/-120, -224 or -222.
struct IntResult {
  int64_t value = 0;
  Error error;
};
IntResult IntegerIn(const Param& p, int64_t min, int64_t max, std::string_view what);
// ON/OFF, or a whole number (0: OFF).
std::optional<bool> Boolean(const Param& p);
// Whether a character parameter is `mnemonic` in its short or long form,
// given as in the command tables ("EXTernal").
bool IsWord(const Param& p, std::string_view mnemonic);
// A string parameter's text, quotes undoubled.
std::string StringValue(const Param& p);

// ---- responses

// A definite-length block: #<n><length><bytes>.
std::string Block(std::string_view bytes);
// A response string, quoted, inner quotes doubled. A control byte comes
// out as \xHH, as the core's messages write one, so no response can carry a
// line break.
std::string Quoted(std::string_view text);

// ---- command tables

struct CommandDef {
  int id;
  const char* header;  // e.g. "[SOURce#]:DATA:DAC", "SYSTem:ERRor[:NEXT]", "*IDN"
  bool set;            // accepts the command form
  bool query;          // accepts the query form
};

// Resolves headers against a table. Short forms are the capital letters of a
// mnemonic, long forms the whole word; either matches, in any case. Nodes in
// [] may be left out; a '#' after a mnemonic lets it carry a numeric suffix
// (two such nodes at most).
class CommandTree {
 public:
  explicit CommandTree(const std::vector<CommandDef>& defs);

  struct Match {
    int id = -1;
    int suffix = -1;        // the suffix of the first '#' node; -1 when not written
    int inner_suffix = -1;  // of the second (SEQuence:SEGMent#:MARKer#)
    Error error;
    // Where the next unit of the same message starts: this header without
    // its last node (unchanged after a common command).
    std::vector<Node> next_path;
  };
  // A unit's command. A header that does not begin with ':' or '*' is first
  // taken below `path` (SCPI's current-path rule) and, when nothing matches
  // there, from the root.
  Match Find(const Unit& unit, const std::vector<Node>& path) const;

 private:
  struct PatternNode {
    std::string short_form, long_form;
    bool optional = false;
    int suffix = -1;  // which '#' node it is (0, 1); -1: none
  };
  struct Entry {
    CommandDef def;
    bool common = false;
    std::vector<PatternNode> nodes;
  };
  using Suffixes = std::array<int, 2>;
  static bool MatchNodes(const std::vector<PatternNode>& pattern, size_t pi, const std::vector<Node>& nodes,
                         size_t ni, Suffixes* suffixes);
  std::vector<Entry> entries_;
};

}  // namespace kv6420::scpi

#endif
