// The SCPI input path without sockets or card: framing a byte stream into
// messages, parsing units, resolving headers, converting parameters; and the
// listen/allow address helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "server/scpi_commands.h"
#include "server/scpi_parser.h"
#include "server/server.h"

namespace {

using namespace kv6420;
using namespace kv6420::scpi;

struct Framed {
  std::vector<std::string> messages;  // "!<code>" for a refused message
  bool partial = false;
};

// With `direct`, block data goes into the framer's block space wherever it
// offers one, as the server's socket reads do; everything else is fed.
Framed Frame(const std::string& input, size_t piece, const Limits& limits = {}, bool direct = false) {
  Framer f(limits);
  std::deque<Message> out;
  for (size_t at = 0; at < input.size();) {
    size_t room = 0;
    char* into = direct ? f.BlockSpace(&room) : nullptr;
    // A step is cut to what is left of the input and, for block data, to the room offered, so the
    // copy never runs past the block space. Whenever a pointer is returned the room has to be at
    // least 1, since a step of 0 bytes would keep the loop from ending.
    const size_t n = std::min({piece, input.size() - at, into ? room : piece});
    if (into) {
      std::memcpy(into, input.data() + at, n);
      f.BlockReceived(n);
    } else {
      f.Feed(std::string_view(input).substr(at, n), out);
    }
    at += n;
  }
  Framed r;
  // SCPI error codes are negative, so a refused message reads as "!-223" here. The texts are
  // copied because the messages in out end with this function.
  for (const Message& m : out) r.messages.push_back(m.error ? "!" + std::to_string(m.error.code) : std::string(m.text()));
  r.partial = f.Partial();
  return r;
}

struct FrameCase {
  const char* name;
  std::string input;
  std::vector<std::string> messages;
  bool partial;
};

// Small limits with no room for large blocks (max_large_block = max_block).
const Limits kSmall{32, 16, 48, 4, 16};

class Framing : public ::testing::TestWithParam<FrameCase> {};

// Whatever pieces the stream arrives in, the same messages come out.
TEST_P(Framing, SameMessagesForEveryPieceSize) {
  const FrameCase& c = GetParam();
  for (bool direct : {false, true}) {
    // Pieces of 1 and 2 put cuts inside block headers and between CR and LF, while size() + 1
    // hands over the whole input in one piece.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, c.input.size() + 1}) {
      const Framed f = Frame(c.input, piece, kSmall, direct);
      EXPECT_EQ(f.messages, c.messages) << "pieces of " << piece << (direct ? ", blocks direct" : "");
      EXPECT_EQ(f.partial, c.partial) << "pieces of " << piece << (direct ? ", blocks direct" : "");
    }
  }
}

// A block's data starts on an 8-byte boundary whatever its header's length,
// so its words are used where they lie; the message's text is unchanged.
// One large block at a time in all the framers of one Limits: a second is
// refused, and its bytes skipped, until the message holding the first is
// gone; blocks within max_block are not held up.
TEST(Framing, OneLargeBlockAtATimeAcrossFramers) {
  // With these limits a block of up to 8 bytes is an ordinary one, 9 to 24 bytes make a large one,
  // and 25 are too many.
  const Limits limits{64, 8, 32, 4, 24};
  Framer a(limits), b(limits), c(limits);
  std::deque<Message> out_a, out_b, out_c;
  // 20 bytes make a large block, and out_a keeps its message alive, so the one large place stays
  // taken during the next two feeds.
  a.Feed("D #220" + std::string(20, 'a') + "\n", out_a);
  ASSERT_EQ(out_a.size(), 1u);
  EXPECT_FALSE(out_a[0].error);
  b.Feed("D #220" + std::string(20, 'b') + "\n*IDN?\n", out_b);
  ASSERT_EQ(out_b.size(), 2u);
  EXPECT_EQ(out_b[0].error.code, kTooMuchData);
  EXPECT_EQ(out_b[1].text(), "*IDN?");
  c.Feed("D #18" + std::string(8, 'c') + "\n", out_c);
  ASSERT_EQ(out_c.size(), 1u);
  EXPECT_FALSE(out_c[0].error);
  // Above max_large_block: refused whatever else is held.
  out_a.clear();
  // out_a is empty by now, so only the size, 25 against 24, can cause this refusal.
  b.Feed("D #225" + std::string(25, 'b') + "\n", out_b);
  EXPECT_EQ(out_b.back().error.code, kTooMuchData);
  // The size that was refused above now passes: clearing out_a gave the place back, and the
  // refused 25-byte block did not take it.
  b.Feed("D #220" + std::string(20, 'b') + "\n", out_b);
  EXPECT_FALSE(out_b.back().error);
  EXPECT_EQ(out_b.back().text().size(), std::string("D #220").size() + 20);
}

TEST(Framing, BlockDataLiesOnAWordBoundary) {
  // With "18" appended, the data begins 5, 18, 20 and 20 bytes into the text. None of these is a
  // multiple of 8, so a text that itself began on a word boundary would fail the last check; the
  // framer has to choose where the text begins.
  for (const std::string header : {"D #", "SOUR1:DATA:DAC #", "SOURce1:DATA:DAC #", "*CLS;MEM:DATA 64,#"}) {
    const std::string input = header + "18abcdefgh\n";
    for (bool direct : {false, true}) {
      Framer f;
      std::deque<Message> out;
      size_t at = 0;
      for (size_t room = 0; at < input.size();) {
        char* into = direct ? f.BlockSpace(&room) : nullptr;
        const size_t n = into ? std::min(room, input.size() - at) : 1;
        if (into) {
          std::memcpy(into, input.data() + at, n);
          f.BlockReceived(n);
        } else {
          f.Feed(std::string_view(input).substr(at, 1), out);
        }
        at += n;
      }
      ASSERT_EQ(out.size(), 1u) << header;
      const std::string_view text = out[0].text();
      EXPECT_EQ(text, input.substr(0, input.size() - 1)) << header;
      const Parsed p = Parse(text);
      ASSERT_EQ(p.units.size(), 1u + (header[0] == '*')) << header;
      const Param& block = p.units.back().params.back();
      ASSERT_EQ(block.kind, ParamKind::kBlock);
      EXPECT_EQ(block.text, "abcdefgh");
      // The address itself is tested, so this holds only as long as Parse hands out a view of the
      // message and not a copy.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block.text.data()) % 8, 0u) << header << (direct ? " direct" : "");
    }
  }
}

// Block data is counted, not searched. In lf_inside_block, #14 announces 4 bytes, LF CR LF LF, and
// the LF after them ends the message. In block_too_long, #220 announces 20: the 9 of "abc\n*RST\n"
// and 11 x, above the limit of 16. In message_too_long each block has just 16 bytes, but the whole
// text has 64. In cut_block 100 bytes are announced and 3 come, so no message appears yet, not
// even a refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(
        FrameCase{"lines", "*IDN?\nFREQ?\n", {"*IDN?", "FREQ?"}, false},
        FrameCase{"crlf", "*IDN?\r\n", {"*IDN?"}, false},
        FrameCase{"empty_lines", "\n\r\n\n", {}, false},
        FrameCase{"lf_inside_block", std::string("D #14\n\r\n\n\n*IDN?\n"), {"D #14\n\r\n\n", "*IDN?"}, false},
        FrameCase{"cr_ending_a_block_stays", std::string("D #12a\r\n"), {"D #12a\r"}, false},
        FrameCase{"hash_in_string", "S \"#9\"\nX\n", {"S \"#9\"", "X"}, false},
        FrameCase{"nondecimal", "A #H1F\n", {"A #H1F"}, false},
        FrameCase{"cut_block", "D #3100abc", {}, true},
        FrameCase{"cut_line", "*IDN", {}, true},
        FrameCase{"line_too_long", std::string(40, 'A') + "\n*IDN?\n", {"!-223", "*IDN?"}, false},
        // Over the limit: refused, and exactly its announced bytes skipped, so
        // the commands hidden in its data never run.
        FrameCase{"block_too_long", "D #220abc\n*RST\n" + std::string(11, 'x') + "\n*IDN?\n", {"!-223", "*IDN?"},
                  false},
        FrameCase{"message_too_long", "D #216" + std::string(16, 'a') + ",#216" + std::string(16, 'b') + ",#216" +
                                          std::string(16, 'c') + "\nX\n",
                  {"!-223", "X"}, false},
        FrameCase{"indefinite_block", "D #0abc\nX\n", {"!-161", "X"}, false},
        FrameCase{"bad_block_length", "D #3a1\nX\n", {"!-161", "X"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParseCase {
  const char* name;
  std::string message;
  size_t units;  // parsed before the error, if any
  int error;
};

class Parsing : public ::testing::TestWithParam<ParseCase> {};

// Parsing stops at the first error but keeps the units finished before it, so the count shows how
// far it got.
TEST_P(Parsing, UnitsAndFirstError) {
  const ParseCase& c = GetParam();
  const Parsed p = Parse(c.message);
  EXPECT_EQ(p.units.size(), c.units);
  EXPECT_EQ(p.error.code, c.error) << p.error.detail;
}

// A unit counts only once it is complete: "*CLS;;*RST" gives 1, since the empty unit ends the
// parse before *RST is reached, and "X 1,,2" gives 0. A semicolon after the last unit is allowed,
// as in "several". In block_short, #15 announces 5 bytes where only 2 follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parsing,
    ::testing::Values(ParseCase{"common", "*IDN?", 1, 0}, ParseCase{"several", " *RST ; FREQ 1e8;OUTP ON ;", 3, 0},
                      ParseCase{"list", "SOUR2:DATA:DAC 1, 2 ,3,+4,5.0", 1, 0},
                      ParseCase{"all_kinds", "X 1.5 MHZ,#HFF,ON,\"a\"\"b\",#13abc", 1, 0},
                      ParseCase{"white_in_number", "X 1.5 E -3", 1, 0},
                      ParseCase{"empty_unit", "*CLS;;*RST", 1, kSyntaxError},
                      ParseCase{"empty_parameter", "X 1,,2", 0, kSyntaxError},
                      ParseCase{"missing_separator", "X 1 2", 0, kInvalidSeparator},
                      ParseCase{"unterminated_string", "*CLS;X \"abc", 1, kInvalidStringData},
                      ParseCase{"garbage_header", "\xff\xfe", 0, kInvalidCharacter},
                      ParseCase{"garbage_parameter", "X \x01\x7f", 0, kInvalidCharacter},
                      ParseCase{"mnemonic_too_long", "ABCDEFGHIJKLM?", 0, kProgramMnemonicTooLong},
                      ParseCase{"query_then_junk", "FREQ?1", 0, kHeaderSeparatorError},
                      ParseCase{"block_short", "X #15ab", 0, kInvalidBlockData},
                      ParseCase{"bad_number", "X 1.2.3", 0, kInvalidCharacterInNumber},
                      ParseCase{"exponent_too_large", "X 1E99999", 0, kExponentTooLarge},
                      ParseCase{"suffix_too_long", "X 1 ABCDEFGHIJKLMN", 0, kInvalidSuffix}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Parsing, ParameterCountHasALimit) {
  EXPECT_FALSE(Parse("X 1,2,3,4", kSmall).error);
  // kSmall allows 4 parameters; the fifth drops the whole unit X, while *CLS before it is kept.
  const Parsed p = Parse("*CLS;X 1,2,3,4,5", kSmall);
  EXPECT_EQ(p.units.size(), 1u);
  EXPECT_EQ(p.error.code, kTooMuchData);
}

TEST(Parsing, ParameterKindsAndTexts) {
  const Parsed p = Parse("SOUR2:FREQ 1.5 MHZ,#HFF,ON,\"a\"\"b\",#13a\nc");
  ASSERT_EQ(p.units.size(), 1u);
  const Unit& u = p.units[0];
  ASSERT_EQ(u.nodes.size(), 2u);
  EXPECT_EQ(u.nodes[0].name, "SOUR");
  EXPECT_EQ(u.nodes[0].suffix, 2);
  EXPECT_EQ(u.nodes[1].suffix, -1);
  ASSERT_EQ(u.params.size(), 5u);
  EXPECT_EQ(u.params[0].kind, ParamKind::kNumber);
  EXPECT_EQ(u.params[0].text, "1.5");
  EXPECT_EQ(u.params[0].suffix, "MHZ");
  EXPECT_EQ(NumberValue(u.params[1]), 255.0);
  EXPECT_EQ(Boolean(u.params[2]), true);
  EXPECT_EQ(StringValue(u.params[3]), "a\"b");
  EXPECT_EQ(u.params[4].kind, ParamKind::kBlock);
  EXPECT_EQ(u.params[4].text, "a\nc");
}

struct FindCase {
  const char* name;
  std::string message;  // the last unit is resolved, after the ones before it
  const char* row;      // the header of the table row it resolves to; nullptr: undefined header
  int suffix;
  // Number on the second numbered node: SEQ:SEGM2:MARK3 gives suffix 2 and inner_suffix 3, and
  // SEQ:SEGM:MARK4? gives -1 and 4.
  int inner_suffix = -1;
};

class Headers : public ::testing::TestWithParam<FindCase> {};

TEST_P(Headers, ResolveAgainstTheCommandTable) {
  const FindCase& c = GetParam();
  const Parsed p = Parse(c.message);
  ASSERT_FALSE(p.error) << p.error.detail;
  std::vector<Node> path;
  CommandTree::Match m;
  // Each unit is looked up from the path the one before it left, starting at the root, which is
  // the empty path. m is overwritten on each pass, so the checks after the loop see the last unit
  // only.
  for (const Unit& u : p.units) {
    m = server::Commands().Find(u, path);
    path = m.next_path;
  }
  // An undefined header gives id -1 along with the error, so the checks below, which use id as an
  // index, must not run.
  if (!c.row) {
    EXPECT_EQ(m.id, -1);
    EXPECT_EQ(m.error.code, kUndefinedHeader);
    return;
  }
  ASSERT_GE(m.id, 0) << m.error.detail;
  ASSERT_LT(static_cast<size_t>(m.id), server::CommandRows().size());
  EXPECT_STREQ(server::CommandRows()[static_cast<size_t>(m.id)].header, c.row);
  EXPECT_EQ(m.suffix, c.suffix);
  EXPECT_EQ(m.inner_suffix, c.inner_suffix);
}

// Every row is reached by its own header, long and short, in a form it
// takes: a row that another row shadows would run the other's handler.
TEST(CommandTable, EveryRowResolvesToItself) {
  const std::vector<server::CommandRow>& rows = server::CommandRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_NE(rows[i].handler, nullptr) << rows[i].header;
    ASSERT_TRUE(rows[i].set || rows[i].query) << rows[i].header;
    std::string full, brief;
    // Brackets and # are dropped, so optional nodes are written out and numbers left off; the
    // short form also loses its lower-case letters. "[SOURce#]:DATA:DAC" gives "SOURce:DATA:DAC"
    // and "SOUR:DATA:DAC".
    for (const char* c = rows[i].header; *c; ++c) {
      if (*c == '[' || *c == ']' || *c == '#') continue;
      full += *c;
      if (!std::islower(static_cast<unsigned char>(*c))) brief += *c;
    }
    for (const std::string& header : {full, brief}) {
      // A row that can be set is tried without "?", a query-only row with it. Parameters are left
      // out even where a command needs them, as just the header is looked up here.
      const std::string text = header + (rows[i].set ? "" : "?");
      const Parsed p = Parse(text);
      ASSERT_FALSE(p.error) << text << ": " << p.error.detail;
      ASSERT_EQ(p.units.size(), 1u) << text;
      const CommandTree::Match m = server::Commands().Find(p.units[0], {});
      EXPECT_EQ(m.id, static_cast<int>(i)) << text << " resolves to row " << m.id << " " << m.error.detail;
    }
  }
}

// The path cases show what a unit hands on. After SOUR2:FREQ, ATT is found beneath SOURce with
// suffix 2; OUTP, which is not there, is found from the root; :ATT starts at the root and so has
// no suffix. *OPC leaves the path alone, so ATT after it still gets the 3 of SOUR3. OUTP2 is
// undefined because OUTPut has no # in its row, and SYSTE because it is neither the long nor the
// short form.
INSTANTIATE_TEST_SUITE_P(
    Cases, Headers,
    ::testing::Values(FindCase{"common_any_case", "*idn?", "*IDN", -1},
                      FindCase{"short", "SYST:ERR?", "SYSTem:ERRor[:NEXT]", -1},
                      FindCase{"long_lower", "system:error:next?", "SYSTem:ERRor[:NEXT]", -1},
                      FindCase{"neither_form", "SYSTE:ERR?", nullptr, -1},
                      FindCase{"optional_left_out", "DATA:DAC 1", "[SOURce#]:DATA:DAC", -1},
                      FindCase{"suffix", "SOURce7:DATA:DAC 1", "[SOURce#]:DATA:DAC", 7},
                      FindCase{"suffix_not_allowed", "OUTP2 ON", nullptr, -1},
                      FindCase{"optional_leaf", "OUTP:STAT?", "OUTPut[:STATe]", -1},
                      FindCase{"no_query_form", "*TRG?", nullptr, -1},
                      FindCase{"query_only", "SYST:ERR", nullptr, -1},
                      FindCase{"trigger_alone", "TRIG", "TRIGger[:IMMediate]", -1},
                      FindCase{"path_keeps_suffix", "SOUR2:FREQ 1;ATT 3", "[SOURce#]:ATTenuation", 2},
                      FindCase{"path_below_trigger", "TRIG:SOUR BUS;SOUR?", "TRIGger:SOURce", -1},
                      FindCase{"path_falls_back_to_root", "SOUR2:FREQ 1;OUTP ON", "OUTPut[:STATe]", -1},
                      FindCase{"absolute_resets", "SOUR2:FREQ 1;:ATT 3", "[SOURce#]:ATTenuation", -1},
                      FindCase{"common_keeps_path", "SOUR3:FREQ 1;*OPC;ATT 1", "[SOURce#]:ATTenuation", 3},
                      FindCase{"two_numbers", "SEQ:SEGM2:MARK3 1,1", "SEQuence:SEGMent#:MARKer#", 2, 3},
                      FindCase{"inner_number_only", "SEQ:SEGM:MARK4?", "SEQuence:SEGMent#:MARKer#", -1, 4},
                      FindCase{"path_keeps_both", "SEQ:SEGM5:SAMP 8;MARK2 0,1", "SEQuence:SEGMent#:MARKer#", 5, 2},
                      FindCase{"numbered_node_of_another_row", "SEQ:SEGM2:MARK3:COUN?", nullptr, -1}),
    [](const auto& info) { return std::string(info.param.name); });

struct IntCase {
  const char* name;
  std::string text;
  int64_t value;  // when error is 0
  int error;
};

class Integers : public ::testing::TestWithParam<IntCase> {};

TEST_P(Integers, FromZeroToSixtyThree) {
  const IntCase& c = GetParam();
  const std::string message = "X " + c.text;  // the parse points into it
  const Parsed p = Parse(message);
  ASSERT_FALSE(p.error) << p.error.detail;
  // Both bounds belong to the range: 63 passes and 64 does not. They are also the values that MIN
  // and MAX stand for.
  const IntResult r = IntegerIn(p.units[0].params[0], 0, 63, "level");
  EXPECT_EQ(r.error.code, c.error) << r.error.detail;
  if (c.error == 0) {
    EXPECT_EQ(r.value, c.value);
  }
}

// What counts is the value, not how it is written: 5.0 and 6.3E1 are the whole numbers 5 and 63,
// while 6.25E1 is 62.5 and is refused, not rounded. #H3F is 3 * 16 + 15 = 63 and #Q17 is 8 + 7 =
// 15. 1E300 fits no int64_t, yet has to be reported as out of range, so the range must be checked
// before converting to an integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, Integers,
    ::testing::Values(IntCase{"plain", "17", 17, 0}, IntCase{"whole_with_point", "5.0", 5, 0}, IntCase{"fraction", "4.6", 0, kIllegalParameterValue},
                      IntCase{"fraction_exponent", "6.25E1", 0, kIllegalParameterValue}, IntCase{"exponent", "6.3E1", 63, 0},
                      IntCase{"hex", "#H3F", 63, 0}, IntCase{"octal", "#Q17", 15, 0}, IntCase{"binary", "#B101", 5, 0},
                      IntCase{"max", "MAX", 63, 0}, IntCase{"min_long", "minimum", 0, 0},
                      IntCase{"above", "64", 0, kDataOutOfRange}, IntCase{"below", "-1", 0, kDataOutOfRange},
                      IntCase{"huge", "1E300", 0, kDataOutOfRange}, IntCase{"word", "ON", 0, kInvalidCharacterData},
                      IntCase{"suffix", "5 V", 0, kSuffixNotAllowed}, IntCase{"string", "\"5\"", 0, kDataTypeError},
                      IntCase{"block", "#11x", 0, kDataTypeError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Responses, ErrorEntriesBlocksAndStrings) {
  EXPECT_EQ(ErrorEntry({}), "0,\"No error\"");
  EXPECT_EQ(ErrorEntry({kUndefinedHeader, "FOO"}), "-113,\"Undefined header;FOO\"");
  // The entry is a SCPI string: what a client or a file named never breaks
  // its quoting or the line, and quotes come back as sent.
  EXPECT_EQ(ErrorEntry({kUndefinedHeader, "A\"B\nC"}), "-113,\"Undefined header;A\"\"B\\x0AC\"");
  // The text between the quotes is cut to 255 characters, the last three of them dots; with the 7
  // of -224,"" around it the entry has 262.
  const std::string long_entry = ErrorEntry({kIllegalParameterValue, std::string(300, 'x')});
  EXPECT_EQ(long_entry.size(), std::string("-224,\"\"").size() + 255);
  EXPECT_EQ(long_entry.substr(long_entry.size() - 4), "...\"");
  // The first digit after # says how many digits the length has: 12 bytes need two, hence #212,
  // and an empty block still states its length 0.
  EXPECT_EQ(Block(""), "#10");
  EXPECT_EQ(Block("abc"), "#13abc");
  EXPECT_EQ(Block(std::string(12, 'x')), "#212" + std::string(12, 'x'));
  EXPECT_EQ(Quoted("a\"b"), "\"a\"\"b\"");
}

// A string response never holds a line break or a bare control byte, and
// each text has its own quoting.
TEST(Responses, QuotedStringsEscapeControlBytes) {
  // Control bytes become \x and two hex digits, and quotes are doubled, but backslashes stay as
  // they are. A line feed and the four characters \x0A therefore give the same output. The NUL
  // case states its length because a string_view made from a plain literal ends at the first NUL.
  const struct {
    std::string_view text, quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\nb", "\"a\\x0Ab\""},
      {"\r\t\x7F", "\"\\x0D\\x09\\x7F\""},
      {std::string_view("\0", 1), "\"\\x00\""},
      {"back\\slash", "\"back\\slash\""},
      {"\\x0A", "\"\\x0A\""},  // as the core's messages write an escaped line feed: passed on unchanged
      {"\"\n\"", "\"\"\"\\x0A\"\"\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.text), c.quoted) << c.text;
}

// ---- listen and allow

TEST(Addresses, ListenEndpoints) {
  EXPECT_EQ(server::ParseEndpoint("127.0.0.1:5025")->port, 5025);
  // Brackets set an IPv6 host apart from the port and are not part of host; port 0 is accepted
  // too.
  EXPECT_EQ(server::ParseEndpoint("[::1]:0")->host, "::1");
  EXPECT_EQ(server::ParseEndpoint("localhost:7")->host, "localhost");
  for (const char* bad : {"127.0.0.1", ":5025", "::1:5025", "host:65536", "host:-1", "host:", "[]:1", "h:5x"})
    EXPECT_FALSE(server::ParseEndpoint(bad)) << bad;
}

sockaddr_storage Peer(const char* text) {
  sockaddr_storage s{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  // IPv4 is tried first. An IPv4 address in its mapped IPv6 form is not valid IPv4 text, so it
  // ends up as an IPv6 peer, which the allow list test relies on.
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    s.ss_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
    s.ss_family = AF_INET6;
  }
  return s;
}

struct AllowCase {
  const char* peer;
  bool allowed;
};

TEST(Addresses, AllowListMatchesPrefixes) {
  std::vector<server::Cidr> allow;
  // The /22 leaves the low two bits of the third byte free, so it covers third bytes 4 to 7. An
  // entry without a prefix matches that one host, and the /8 compares the first byte only.
  for (const char* c : {"192.168.4.0/22", "10.1.2.3", "fd00::/8"}) allow.push_back(*server::ParseCidr(c));
  // The mapped peer has to match the IPv4 entry, and loopback gets no exception: it is refused
  // because it is not listed.
  for (const AllowCase& c : {AllowCase{"192.168.7.255", true}, AllowCase{"192.168.8.0", false},
                             AllowCase{"192.168.3.255", false}, AllowCase{"10.1.2.3", true},
                             AllowCase{"10.1.2.4", false}, AllowCase{"::ffff:192.168.5.1", true},
                             AllowCase{"fdff::1", true}, AllowCase{"fe00::1", false}, AllowCase{"127.0.0.1", false}})
    EXPECT_EQ(server::Allowed(allow, Peer(c.peer)), c.allowed) << c.peer;
  // An empty list lets every peer in.
  EXPECT_TRUE(server::Allowed({}, Peer("203.0.113.9")));
  for (const char* bad : {"10.0.0.0/33", "fd00::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x", "host/8"})
    EXPECT_FALSE(server::ParseCidr(bad)) << bad;
}

}  // namespace
