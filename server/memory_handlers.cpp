// The card's memory and EEPROM: words in and out, the decoded program, the
// segment area cleared, the memory test, EEPROM dwords and the listing
// (MEMory, DIAGnostic).
#include <cstdint>
#include <string>

#include "core/card_rules.h"
#include "core/decoder.h"
#include "core/files.h"
#include "server/instrument.h"
#include "server/word_blocks.h"

namespace kv6420::server {
namespace {

const int64_t kMemoryWords = core::rules::MemoryWords();
// Wide enough for any value a rule may then refuse by name.
constexpr int64_t kAny = int64_t{1} << 40;

}  // namespace

using scpi::ParamKind;
using scpi::Unit;

namespace rules = core::rules;

// Like the other handlers here, checks the message first and returns a Job only when there is card
// work to do; nullopt means nothing is to run. The Job captures its values instead of the Client,
// so it does not depend on slot_ staying the same until it runs.
std::optional<Job> Client::MemData(const Unit& u, int /*suffix*/) {
  const int32_t slot = slot_;
  if (u.query) {
    if (!Count(u, 2, 2)) return std::nullopt;
    const auto first = Integer(u, 0, -kAny, kAny, "address");
    if (!first) return std::nullopt;
    const auto count = Integer(u, 1, 1, kAny, "count");
    if (!count || !Holds([&] { rules::CheckSpan(*first, *count); })) return std::nullopt;
    if (!CardReady()) return std::nullopt;
    return Job([slot, first = *first, count = *count](core::Session& s) {
      return Reply{scpi::Block(LittleEndian(s.ReadWords(slot, first, count))), {}};
    });
  }
  if (!Count(u, 2, 2)) return std::nullopt;
  const auto first = Integer(u, 0, -kAny, kAny, "address");
  if (!first) return std::nullopt;
  if (u.params[1].kind != ParamKind::kBlock) {
    Fail(scpi::kDataTypeError, "words: a definite-length block is expected");
    return std::nullopt;
  }
  const std::string_view bytes = u.params[1].text;
  if (!WholeWords(bytes)) return std::nullopt;
  // A word is two bytes, so a block of 6 bytes writes 3 words.
  const int64_t count = static_cast<int64_t>(bytes.size() / 2);
  if (!Holds([&] { rules::CheckSpan(*first, count); })) return std::nullopt;
  // An empty block passes the checks but creates no job, and ChangesCard is not even asked.
  if (count == 0 || !ChangesCard()) return std::nullopt;
  // bytes is a view that owns nothing, so the job captures what Words makes of it and not the view
  // itself.
  return Job([slot, first = *first, words = Words(bytes, message_)](core::Session& s) {
    s.WriteWords(slot, first, words.data(), static_cast<int64_t>(words.size()));
    return Reply{};
  });
}

// The program the memory holds, as kv6420ctl decode --json gives it (one
// line of JSON), in a definite-length block.
std::optional<Job> Client::MemDecode(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 2)) return std::nullopt;
  // Count lets 0 to 2 parameters through, so a lone <from> has to be refused separately.
  if (u.params.size() == 1) {
    Fail(scpi::kMissingParameter, "the words to decode: <from>,<to> or none");
    return std::nullopt;
  }
  int64_t from = 0, to = kMemoryWords;
  if (u.params.size() == 2) {
    const auto f = Integer(u, 0, -kAny, kAny, "from");
    if (!f) return std::nullopt;
    // The end is exclusive and must lie past the start: 100,101 decodes one word. Values within
    // kAny keep both the sum here and the difference below far from int64_t overflow.
    const auto t = Integer(u, 1, *f + 1, kAny, "to");
    if (!t || !Holds([&] { rules::CheckSpan(*f, *t - *f); })) return std::nullopt;
    from = *f;
    to = *t;
  }
  if (!CardReady()) return std::nullopt;
  return Job([slot = slot_, from, to](core::Session& s) {
    // json is a named local because the string_view passed to Block points into it.
    const QByteArray json = core::ProgramJson(core::Decode(s.ReadImage(slot, from, to)), false);
    return Reply{scpi::Block(std::string_view(json.constData(), static_cast<size_t>(json.size()))), {}};
  });
}

// Zeroes a single segment's area, Clean_16MEG's by default.
std::optional<Job> Client::MemClear(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 1)) return std::nullopt;
  int64_t samples = rules::kCleanSamples;
  if (u.params.size() == 1) {
    const rules::Range& range = rules::kSegmentSamples;
    // Integer applies the segment limits directly here, while the handlers that pass kAny leave
    // the refusal to a rule.
    const auto v = Integer(u, 0, range.min, range.max, "samples");
    if (!v) return std::nullopt;
    samples = *v;
  }
  if (!ChangesCard()) return std::nullopt;
  return Job([slot = slot_, samples](core::Session& s) {
    s.CleanSegmentArea(slot, static_cast<int32_t>(samples));
    return Reply{};
  });
}

// Runs the test once unless a count is given, and answers with the number RunTest returns. It has
// to pass ChangesCard, as a write does, even though it gives a reply.
std::optional<Job> Client::DiagMemTest(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 1)) return std::nullopt;
  int64_t runs = 1;
  if (u.params.size() == 1) {
    const auto v = Integer(u, 0, -kAny, kAny, "runs");
    if (!v || !Holds([&] { rules::kTestRuns.Check(*v); })) return std::nullopt;
    runs = *v;
  }
  if (!ChangesCard()) return std::nullopt;
  return Job([slot = slot_, runs](core::Session& s) {
    return Reply{std::to_string(s.RunTest(slot, rules::kMemoryTest, runs)), {}};
  });
}

std::optional<Job> Client::DiagEeprom(const Unit& u, int /*suffix*/) {
  const int32_t slot = slot_;
  // A query takes the offset alone; a write takes the offset and the value.
  if (!Count(u, u.query ? 1 : 2, u.query ? 1 : 2)) return std::nullopt;
  const auto offset = Integer(u, 0, -kAny, kAny, "EEPROM offset");
  if (!offset || !Holds([&] { rules::kEepromOffset.Check(*offset); })) return std::nullopt;
  // Narrowed only after the rule has checked the offset, so a negative or huge number is refused
  // instead of wrapping.
  const uint32_t at = static_cast<uint32_t>(*offset);
  if (u.query) {
    if (!CardReady()) return std::nullopt;
    return Job([slot, at](core::Session& s) {
      return Reply{std::to_string(s.ReadRegister(slot, core::RegisterKind::kEeprom, at)), {}};
    });
  }
  // The limit is the largest 32-bit value, 4294967295, so the cast in the job loses nothing.
  const auto value = Integer(u, 1, 0, 0xFFFFFFFFll, "EEPROM value");
  if (!value) return std::nullopt;
  // Tested after the parameters, so a malformed write reports its own error even while writes are
  // off. No job is made without the option.
  if (!instrument_.config().allow_eeprom_write) {
    Fail(scpi::kCommandProtected, "EEPROM writes are off (start the server with --allow-eeprom-write)");
    return std::nullopt;
  }
  if (!ChangesCard()) return std::nullopt;
  // The slot number keeps the backups of different cards apart: slot 2 with the directory /data
  // gives /data/card2-eeprom.txt as the path passed on. It is worked out here, and the job carries
  // the finished string.
  const std::string backup =
      core::EepromBackupPath(instrument_.config().backup_dir + "/card" + std::to_string(slot) + "-eeprom.txt");
  return Job([slot, at, value = static_cast<uint32_t>(*value), backup](core::Session& s) {
    const core::EepromWrite w = s.WriteEepromDword(slot, at, value, backup);
    // A write that does not verify is answered as a hardware error with the session's description
    // of the mismatch, not as a success.
    if (!w.verified) return Failed(scpi::kHardwareError, core::Session::VerifyFailureText(w));
    return Reply{};
  });
}

std::optional<Job> Client::DiagEepromList(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0) || !CardReady()) return std::nullopt;
  return Job([slot = slot_](core::Session& s) {
    // Each row becomes a quoted string, with commas between them and none before the first; no
    // rows give an empty reply.
    std::string list;
    for (const QString& row : core::Session::EepromListingRows(s.ReadEeprom(slot)))
      list += (list.empty() ? "" : ",") + scpi::Quoted(row.toStdString());
    return Reply{list, {}};
  });
}

}  // namespace kv6420::server
