#include "server/instrument.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/card_rules.h"
#include "core/decoder.h"
#include "core/sequence.h"
#include "core/files.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "server/scpi_commands.h"

namespace kv6420::server {
namespace {

using scpi::Error;
using scpi::Param;
using scpi::ParamKind;
using scpi::Unit;

namespace rules = core::rules;

constexpr const char* kScpiVersion = "1999.0";
const int64_t kMemoryWords = rules::MemoryWords();
// SCPI's "not a number", for a setting this server has not made yet.
constexpr const char* kNotANumber = "9.91E+37";

std::string LittleEndian(const std::vector<uint16_t>& words) {
  std::string bytes(words.size() * 2, '\0');
  for (size_t i = 0; i < words.size(); ++i) {
    bytes[2 * i] = static_cast<char>(words[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(words[i] >> 8);
  }
  return bytes;
}

// 16-bit words for a card job, shared by the job's copies rather than
// copied: either words of their own (not zeroed before they are filled) or a
// block's words where they lie in their message, which they keep alive.
class WordBuffer {
 public:
  WordBuffer() = default;
  explicit WordBuffer(size_t n) {
    std::shared_ptr<uint16_t[]> own(new uint16_t[n]);
    own_ = own.get();
    data_ = own.get();
    owner_ = std::move(own);
    size_ = n;
  }
  WordBuffer(std::shared_ptr<const void> owner, const uint16_t* words, size_t n)
      : owner_(std::move(owner)), data_(words), size_(n) {}
  const uint16_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint16_t operator[](size_t i) const { return data_[i]; }
  // Only for words of their own.
  uint16_t* writable() { return own_; }

 private:
  std::shared_ptr<const void> owner_;
  const uint16_t* data_ = nullptr;
  uint16_t* own_ = nullptr;
  size_t size_ = 0;
};

// A block's little-endian words. On a little-endian host a block on a word
// boundary (the framer puts it on one) is used where it lies, kept alive by
// `owner`; otherwise it is copied.
WordBuffer Words(std::string_view bytes, std::shared_ptr<const void> owner) {
  const size_t n = bytes.size() / 2;
  if constexpr (std::endian::native == std::endian::little) {
    if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint16_t) == 0)
      return WordBuffer(std::move(owner), reinterpret_cast<const uint16_t*>(bytes.data()), n);
  }
  WordBuffer words(n);
  for (size_t i = 0; i < n; ++i)
    words.writable()[i] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return words;
}

Reply Failed(int code, std::string detail) { return Reply{std::nullopt, {Error{code, std::move(detail)}}}; }

// The one place the session's refusals become SCPI errors: a value the
// card's rules refuse is out of range, card work without a card is a
// missing piece of hardware. Nothing was written in either case.
Job Mapped(Job job) {
  return [job = std::move(job)](core::Session& s) {
    try {
      return job(s);
    } catch (const rules::ArgumentError& e) {
      return Failed(scpi::kDataOutOfRange, e.what());
    } catch (const core::NoCardError& e) {
      return Failed(scpi::kHardwareMissing, e.what());
    }
  };
}

// A sample clock in hertz: a number with an optional frequency suffix, or
// MINimum, MAXimum, DEFault.
struct Hertz {
  int64_t hz = 0;
  Error error;
};
Hertz ClockValue(const Param& p) {
  const auto clocks = rules::Clocks();
  auto below = [](const rules::Named& a, const rules::Named& b) { return a.value < b.value; };
  if (p.kind == ParamKind::kCharacter) {
    if (scpi::IsWord(p, "MINimum")) return {std::min_element(clocks.begin(), clocks.end(), below)->value, {}};
    if (scpi::IsWord(p, "MAXimum")) return {std::max_element(clocks.begin(), clocks.end(), below)->value, {}};
    if (scpi::IsWord(p, "DEFault")) return {clocks.front().value, {}};
    return {0, {scpi::kInvalidCharacterData, "sample clock: " + std::string(p.text)}};
  }
  const std::optional<double> v = scpi::NumberValue(p);
  if (!v) return {0, {scpi::kDataTypeError, "sample clock: a number in Hz is expected"}};
  double scale = 1;
  const Param unit{ParamKind::kCharacter, p.suffix, {}};
  if (p.suffix.empty() || scpi::IsWord(unit, "HZ")) scale = 1;
  else if (scpi::IsWord(unit, "KHZ")) scale = 1e3;
  else if (scpi::IsWord(unit, "MHZ") || scpi::IsWord(unit, "MAHZ")) scale = 1e6;
  else if (scpi::IsWord(unit, "GHZ")) scale = 1e9;
  else return {0, {scpi::kInvalidSuffix, "sample clock: " + std::string(p.suffix)}};
  const int64_t hz = static_cast<int64_t>(std::clamp(std::nearbyint(*v * scale), -1.0, 1e12));
  try {
    rules::CheckClockRequest(hz);
  } catch (const rules::ArgumentError& e) {
    return {0, {scpi::kDataOutOfRange, e.what()}};
  }
  return {hz, {}};
}

}  // namespace

// ---- shared state

bool Instrument::TakeLock(uint64_t client, const std::string& name) {
  if (lock_owner_ != 0 && lock_owner_ != client) return false;
  lock_owner_ = client;
  lock_name_ = name;
  return true;
}

void Instrument::ReleaseLock(uint64_t client) {
  if (lock_owner_ != client) return;
  lock_owner_ = 0;
  lock_name_.clear();
}

// ---- one connection

Client::Client(Instrument& instrument, uint64_t id, std::string peer)
    : instrument_(instrument), id_(id), peer_(std::move(peer)), framer_(instrument.config().limits) {
  const std::vector<int32_t> open = instrument_.session().OpenSlots();
  if (!open.empty()) slot_ = open.front();
}

Client::~Client() { instrument_.ReleaseLock(id_); }

void Client::Feed(std::string_view bytes) { framer_.Feed(bytes, messages_); }

std::string Client::TakeOutput() {
  std::string out;
  out.swap(output_);
  return out;
}

void Client::Fail(int code, std::string detail) {
  if (code <= -100 && code > -200) {
    command_error_ = true;
    esr_ |= 0x20;  // CME
  } else if (code <= -200 && code > -300) {
    esr_ |= 0x10;  // EXE
  } else if (code <= -300 && code > -400) {
    esr_ |= 0x08;  // DDE
  } else if (code <= -400 && code > -500) {
    esr_ |= 0x04;  // QYE
  }
  if (errors_.size() >= kErrorQueue) {
    errors_.back() = Error{scpi::kQueueOverflow, {}};
    return;
  }
  errors_.push_back(Error{code, std::move(detail)});
}

// Responses can be whole memory dumps: moved, not copied, where they can be.
void Client::Respond(std::string text) {
  if (responses_++ == 0) {
    response_ = std::move(text);
    return;
  }
  response_ += ';';
  response_ += text;
}

void Client::FinishMessage() {
  if (responses_ > 0) {
    response_ += '\n';
    if (output_.empty()) output_ = std::move(response_);
    else output_ += response_;
  }
  std::string().swap(response_);
  responses_ = 0;
  message_.reset();
  parsed_ = scpi::Parsed{};
  next_unit_ = 0;
  path_.clear();
  command_error_ = false;
}

std::optional<Job> Client::Next() {
  while (!busy_) {
    if (!message_) {
      if (messages_.empty()) return std::nullopt;
      message_ = std::make_shared<const scpi::Message>(std::move(messages_.front()));
      messages_.pop_front();
      if (message_->error) {
        Fail(message_->error.code, message_->error.detail);
        FinishMessage();
        continue;
      }
      parsed_ = scpi::Parse(message_->text(), instrument_.config().limits);
      next_unit_ = 0;
    }
    if (next_unit_ < parsed_.units.size() && !command_error_) {
      std::optional<Job> job = Execute(parsed_.units[next_unit_++]);
      if (job) {
        busy_ = true;
        return job;
      }
      continue;
    }
    if (parsed_.error && !command_error_) Fail(parsed_.error.code, parsed_.error.detail);
    FinishMessage();
  }
  return std::nullopt;
}

void Client::Complete(Reply reply) {
  busy_ = false;
  if (reply.response) Respond(std::move(*reply.response));
  for (Error& e : reply.errors) Fail(e.code, std::move(e.detail));
}

uint8_t Client::StatusByte() const {
  uint8_t stb = 0;
  if (!errors_.empty()) stb |= 0x04;  // error/event queue not empty
  if (esr_ & ese_) stb |= 0x20;       // ESB
  if (stb & sre_) stb |= 0x40;        // MSS
  return stb;
}

bool Client::Count(const Unit& u, size_t min, size_t max) {
  if (u.params.size() < min) {
    Fail(scpi::kMissingParameter, std::string(u.header));
    return false;
  }
  if (u.params.size() > max) {
    Fail(scpi::kParameterNotAllowed, std::string(u.header) + ": " + std::to_string(max) + " at most");
    return false;
  }
  return true;
}

// Commands that change a card wait for no one, but are refused while
// another connection holds the lock.
bool Client::MayChange() {
  const uint64_t owner = instrument_.lock_owner();
  if (owner == 0 || owner == id_) return true;
  Fail(scpi::kExecutionError, "locked by " + instrument_.lock_owner_name());
  return false;
}

bool Client::CardReady() {
  if (instrument_.session().IsOpen(slot_)) return true;
  Fail(scpi::kHardwareMissing, core::NoCardError(slot_).what());
  return false;
}

// The channel a SOURce<n> suffix names, 1 when none is written; 0 (after
// -114) when the rule refuses it.
int Client::Channel(const Unit& u, int suffix, const rules::Range& rule) {
  const int channel = suffix < 0 ? rules::kDefaultChannel : suffix;
  try {
    rule.Check(channel, u.header);
  } catch (const rules::ArgumentError& e) {
    Fail(scpi::kHeaderSuffixOutOfRange, e.what());
    return 0;
  }
  return channel;
}

std::optional<Job> Client::Execute(const Unit& u) {
  std::optional<Job> job = ExecuteCommand(u);
  if (job) return Mapped(std::move(*job));
  return std::nullopt;
}

std::optional<Job> Client::ExecuteCommand(const Unit& u) {
  const scpi::CommandTree::Match m = Commands().Find(u, path_);
  if (m.error) {
    Fail(m.error.code, m.error.detail);
    return std::nullopt;
  }
  path_ = m.next_path;
  if (IsSequenceCommand(m.id)) return ExecuteSequence(u, m.id, m.suffix);
  const core::Session& session = instrument_.session();
  const int32_t slot = slot_;
  const core::CardSettings card = session.Settings(slot);

  // A whole number parameter, or nothing after queueing the error.
  auto integer = [&](size_t i, int64_t min, int64_t max, const char* what) -> std::optional<int64_t> {
    const scpi::IntResult r = scpi::IntegerIn(u.params[i], min, max, what);
    if (r.error) {
      Fail(r.error.code, r.error.detail);
      return std::nullopt;
    }
    return r.value;
  };
  auto boolean = [&](size_t i) -> std::optional<bool> {
    const std::optional<bool> b = scpi::Boolean(u.params[i]);
    if (!b) Fail(scpi::kIllegalParameterValue, std::string(u.header) + ": ON or OFF");
    return b;
  };
  // Commands that reach the card: refused under another's lock or without a card.
  auto changes_card = [&] { return MayChange() && CardReady(); };
  // A check of the card's rules, its refusal queued as the session's own
  // jobs would report it.
  auto Holds = [&](const std::function<void()>& check) {
    try {
      check();
      return true;
    } catch (const rules::ArgumentError& e) {
      Fail(scpi::kDataOutOfRange, e.what());
      return false;
    }
  };
  // Wide enough for any value a rule may then refuse by name.
  constexpr int64_t kAny = int64_t{1} << 40;

  switch (static_cast<Command>(m.id)) {
    case kIdn:
      if (!Count(u, 0, 0)) break;
      Respond(instrument_.config().maker + ",KV6420," + std::to_string(card.serial) + "," +
              instrument_.config().version);
      break;
    case kRst:
      if (!Count(u, 0, 0) || !changes_card()) break;
      return Job([slot](core::Session& s) {
        s.Stop(slot);
        s.SetClock(slot, rules::Clocks().front().value);
        s.SetTriggerSource(slot, false);
        s.SetDownloadMarkers(slot, true);
        return Reply{};
      });
    case kCls:
      if (!Count(u, 0, 0)) break;
      errors_.clear();
      esr_ = 0;
      break;
    case kEsr:
      if (!Count(u, 0, 0)) break;
      Respond(std::to_string(esr_));
      esr_ = 0;
      break;
    case kEse:
    case kSre: {
      uint8_t& reg = m.id == kEse ? ese_ : sre_;
      if (u.query) {
        if (Count(u, 0, 0)) Respond(std::to_string(reg));
        break;
      }
      if (!Count(u, 1, 1)) break;
      if (auto v = integer(0, 0, 255, "mask")) reg = static_cast<uint8_t>(m.id == kSre ? (*v & ~0x40) : *v);
      break;
    }
    case kStb:
      if (Count(u, 0, 0)) Respond(std::to_string(StatusByte()));
      break;
    case kOpc:
      // A connection's commands run one after another: everything before is done.
      if (!Count(u, 0, 0)) break;
      if (u.query) Respond("1");
      else esr_ |= 0x01;
      break;
    case kWai:
      Count(u, 0, 0);
      break;
    case kTrg:
    case kTrigImmediate:
      if (!Count(u, 0, 0) || !changes_card()) break;
      return Job([slot](core::Session& s) {
        s.SoftTrigger(slot);
        return Reply{};
      });
    case kTst:
      // The memory test overwrites the waveform memory.
      if (!Count(u, 0, 0) || !changes_card()) break;
      return Job([slot](core::Session& s) {
        return Reply{s.RunTest(slot, rules::kMemoryTest, 1) == 0 ? "0" : "1", {}};
      });
    case kSystError:
      if (!Count(u, 0, 0)) break;
      if (errors_.empty()) {
        Respond(scpi::ErrorEntry({}));
      } else {
        Respond(scpi::ErrorEntry(errors_.front()));
        errors_.pop_front();
      }
      break;
    case kSystErrorCount:
      if (Count(u, 0, 0)) Respond(std::to_string(errors_.size()));
      break;
    case kSystVersion:
      if (Count(u, 0, 0)) Respond(kScpiVersion);
      break;
    case kSystLockRequest:
      if (Count(u, 0, 0)) Respond(instrument_.TakeLock(id_, peer_) ? "1" : "0");
      break;
    case kSystLockRelease:
      if (!Count(u, 0, 0)) break;
      if (instrument_.lock_owner() != 0 && instrument_.lock_owner() != id_)
        Fail(scpi::kExecutionError, "the lock is held by " + instrument_.lock_owner_name());
      instrument_.ReleaseLock(id_);
      break;
    case kSystLockOwner:
      if (Count(u, 0, 0)) Respond(scpi::Quoted(instrument_.lock_owner_name()));
      break;
    case kInstCatalog: {
      if (!Count(u, 0, 0)) break;
      std::string list;
      for (int32_t s : session.OpenSlots()) list += (list.empty() ? "" : ",") + scpi::Quoted("CARD" + std::to_string(s));
      Respond(list.empty() ? scpi::Quoted("") : list);
      break;
    }
    case kInstSelect: {
      if (u.query) {
        if (Count(u, 0, 0)) Respond(std::to_string(slot_));
        break;
      }
      if (!Count(u, 1, 1)) break;
      const Param& p = u.params[0];
      int64_t n = 0;
      if (p.kind == ParamKind::kCharacter && p.text.size() == 5 && scpi::IsWord({ParamKind::kCharacter, p.text.substr(0, 4), {}}, "CARD") &&
          p.text[4] >= '1' && p.text[4] <= '4') {
        n = p.text[4] - '0';
      } else if (auto v = integer(0, rules::kSlot.min, rules::kSlot.max, "card")) {
        n = *v;
      } else {
        break;
      }
      if (!session.IsOpen(static_cast<int32_t>(n))) {
        Fail(scpi::kHardwareMissing, core::NoCardError(static_cast<int32_t>(n)).what());
        break;
      }
      slot_ = static_cast<int32_t>(n);
      break;
    }
    case kFrequency: {
      if (!Channel(u, m.suffix, rules::kChannel)) break;
      if (u.query) {
        if (Count(u, 0, 0)) Respond(std::to_string(card.clock));
        break;
      }
      if (!Count(u, 1, 1)) break;
      const Hertz f = ClockValue(u.params[0]);
      if (f.error) {
        Fail(f.error.code, f.error.detail);
        break;
      }
      if (!changes_card()) break;
      const uint32_t hz = static_cast<uint32_t>(f.hz);
      return Job([slot, hz](core::Session& s) {
        s.SetClock(slot, hz);
        return Reply{};
      });
    }
    case kOutput: {
      if (u.query) {
        if (Count(u, 0, 0)) Respond(card.mode != core::RunMode::kStopped ? "1" : "0");
        break;
      }
      if (!Count(u, 1, 1)) break;
      const std::optional<bool> on = boolean(0);
      if (!on || !changes_card()) break;
      return Job([slot, on = *on](core::Session& s) {
        if (on) s.Run(slot, s.Settings(slot).external_trigger);
        else s.Stop(slot);
        return Reply{};
      });
    }
    case kTrigSource: {
      if (u.query) {
        if (Count(u, 0, 0)) Respond(card.external_trigger ? "EXT" : "BUS");
        break;
      }
      if (!Count(u, 1, 1)) break;
      const Param& p = u.params[0];
      const bool external = scpi::IsWord(p, "EXTernal");
      if (!external && !scpi::IsWord(p, "BUS")) {
        Fail(scpi::kIllegalParameterValue, "trigger source: BUS or EXTernal");
        break;
      }
      if (!changes_card()) break;
      return Job([slot, external](core::Session& s) {
        // Running output restarts in the new mode at once.
        s.SetTriggerSource(slot, external);
        return Reply{};
      });
    }
    case kMarker: {
      if (u.query) {
        if (Count(u, 0, 0)) Respond(card.markers ? "1" : "0");
        break;
      }
      if (!Count(u, 1, 1)) break;
      const std::optional<bool> on = boolean(0);
      if (!on || !changes_card()) break;
      return Job([slot, on = *on](core::Session& s) {
        s.SetDownloadMarkers(slot, on);
        return Reply{};
      });
    }
    case kAttenuation: {
      const int channel = Channel(u, m.suffix, rules::kAttenuatorChannel);
      if (!channel) break;
      if (u.query) {
        if (!Count(u, 0, 0)) break;
        const int level = card.attenuator[static_cast<size_t>(channel - 1)];
        Respond(level < 0 ? kNotANumber : std::to_string(level));
        break;
      }
      if (!Count(u, 1, 1)) break;
      const std::optional<int64_t> level = integer(0, INT32_MIN, INT32_MAX, "attenuation");
      if (!level || !changes_card()) break;
      return Job([slot, channel, level = *level](core::Session& s) {
        s.SetAttenuation(slot, 1u << (channel - 1), level);
        return Reply{};
      });
    }
    case kDataDac: {
      const int channel = Channel(u, m.suffix, rules::kChannel);
      if (!channel || !Count(u, 1, SIZE_MAX)) break;
      WordBuffer samples;
      if (u.params[0].kind == ParamKind::kBlock) {
        if (u.params.size() > 1) {
          Fail(scpi::kParameterNotAllowed, "samples: one block, or a list of numbers");
          break;
        }
        const std::string_view bytes = u.params[0].text;
        if (bytes.size() % 2 != 0) {
          Fail(scpi::kInvalidBlockData, "block of " + std::to_string(bytes.size()) + " bytes: 16-bit words expected");
          break;
        }
        if (!Holds([&] { rules::kSegmentSamples.Check(static_cast<int64_t>(bytes.size() / 2)); })) break;
        samples = Words(bytes, message_);
      } else {
        if (!Holds([&] { rules::kSegmentSamples.Check(static_cast<int64_t>(u.params.size())); })) break;
        samples = WordBuffer(u.params.size());
        bool ok = true;
        for (size_t i = 0; i < u.params.size() && ok; ++i) {
          if (u.params[i].kind == ParamKind::kBlock) {
            Fail(scpi::kDataTypeError, "samples: one block, or a list of numbers");
            ok = false;
          } else if (auto v = integer(i, 0, 0xFFFF, "sample")) {
            samples.writable()[i] = static_cast<uint16_t>(*v);
          } else {
            ok = false;
          }
        }
        if (!ok) break;
      }
      if (!changes_card()) break;
      // The session checks the samples (0 to 4095) before it writes any, on
      // the card worker: the network thread only receives them.
      return Job([slot, channel, samples](core::Session& s) {
        s.LoadSamples(s.TargetFor(slot, 1u << (channel - 1)), samples.data(), samples.size(), false);
        return Reply{};
      });
    }
    case kFuncSine: {
      const int channel = Channel(u, m.suffix, rules::kChannel);
      if (!channel || !Count(u, 2, 3)) break;
      const std::optional<int64_t> divisor = integer(0, INT32_MIN, INT32_MAX, "divisor");
      if (!divisor || !Holds([&] { rules::CheckSineDivisor(*divisor); })) break;
      const std::optional<int64_t> length = integer(1, INT32_MIN, INT32_MAX, "length");
      if (!length || !Holds([&] { rules::kMakeSamples.Check(*length); })) break;
      const bool skew = u.params.size() == 3;
      if (skew && !scpi::IsWord(u.params[2], "SKEW")) {
        Fail(scpi::kIllegalParameterValue, "third parameter: SKEW");
        break;
      }
      if (!changes_card()) break;
      return Job([slot, channel, d = static_cast<double>(*divisor), length = static_cast<int32_t>(*length),
                  skew](core::Session& s) {
        const int32_t n = rules::MakeLength(length);
        s.MakeSine(s.TargetFor(slot, 1u << (channel - 1)), n, skew ? core::SkewedDivisor(n, d) : d);
        return Reply{};
      });
    }
    case kMemData: {
      if (u.query) {
        if (!Count(u, 2, 2)) break;
        const auto first = integer(0, -kAny, kAny, "address");
        if (!first) break;
        const auto count = integer(1, 1, kAny, "count");
        if (!count || !Holds([&] { rules::CheckSpan(*first, *count); })) break;
        if (!CardReady()) break;
        return Job([slot, first = *first, count = *count](core::Session& s) {
          return Reply{scpi::Block(LittleEndian(s.ReadWords(slot, first, count))), {}};
        });
      }
      if (!Count(u, 2, 2)) break;
      const auto first = integer(0, -kAny, kAny, "address");
      if (!first) break;
      if (u.params[1].kind != ParamKind::kBlock) {
        Fail(scpi::kDataTypeError, "words: a definite-length block is expected");
        break;
      }
      const std::string_view bytes = u.params[1].text;
      if (bytes.size() % 2 != 0) {
        Fail(scpi::kInvalidBlockData, "block of " + std::to_string(bytes.size()) + " bytes: 16-bit words expected");
        break;
      }
      const int64_t count = static_cast<int64_t>(bytes.size() / 2);
      if (!Holds([&] { rules::CheckSpan(*first, count); })) break;
      if (count == 0 || !changes_card()) break;
      return Job([slot, first = *first, words = Words(bytes, message_)](core::Session& s) {
        s.WriteWords(slot, first, words.data(), static_cast<int64_t>(words.size()));
        return Reply{};
      });
    }
    case kMemDecode: {
      // The program the memory holds, as kv6420ctl decode --json gives it
      // (one line of JSON), in a definite-length block.
      if (!Count(u, 0, 2)) break;
      if (u.params.size() == 1) {
        Fail(scpi::kMissingParameter, "the words to decode: <from>,<to> or none");
        break;
      }
      int64_t from = 0, to = kMemoryWords;
      if (u.params.size() == 2) {
        const auto f = integer(0, -kAny, kAny, "from");
        if (!f) break;
        const auto t = integer(1, *f + 1, kAny, "to");
        if (!t || !Holds([&] { rules::CheckSpan(*f, *t - *f); })) break;
        from = *f;
        to = *t;
      }
      if (!CardReady()) break;
      return Job([slot, from, to](core::Session& s) {
        const QByteArray json = core::ProgramJson(core::Decode(s.ReadImage(slot, from, to)), false);
        return Reply{scpi::Block(std::string_view(json.constData(), static_cast<size_t>(json.size()))), {}};
      });
    }
    case kMemClear: {
      // Zeroes a single segment's area, Clean_16MEG's by default.
      if (!Count(u, 0, 1)) break;
      int64_t samples = core::rules::kCleanSamples;
      if (u.params.size() == 1) {
        const core::rules::Range& range = core::rules::kSegmentSamples;
        const auto v = integer(0, range.min, range.max, "samples");
        if (!v) break;
        samples = *v;
      }
      if (!changes_card()) break;
      return Job([slot, samples](core::Session& s) {
        s.CleanSegmentArea(slot, static_cast<int32_t>(samples));
        return Reply{};
      });
    }
    case kDiagMemTest: {
      if (!Count(u, 0, 1)) break;
      int64_t runs = 1;
      if (u.params.size() == 1) {
        const auto v = integer(0, -kAny, kAny, "runs");
        if (!v || !Holds([&] { rules::kTestRuns.Check(*v); })) break;
        runs = *v;
      }
      if (!changes_card()) break;
      return Job([slot, runs](core::Session& s) {
        return Reply{std::to_string(s.RunTest(slot, rules::kMemoryTest, runs)), {}};
      });
    }
    case kDiagEeprom: {
      if (!Count(u, u.query ? 1 : 2, u.query ? 1 : 2)) break;
      const auto offset = integer(0, -kAny, kAny, "EEPROM offset");
      if (!offset || !Holds([&] { rules::kEepromOffset.Check(*offset); })) break;
      const uint32_t at = static_cast<uint32_t>(*offset);
      if (u.query) {
        if (!CardReady()) break;
        return Job([slot, at](core::Session& s) {
          return Reply{std::to_string(s.ReadRegister(slot, core::RegisterKind::kEeprom, at)), {}};
        });
      }
      const auto value = integer(1, 0, 0xFFFFFFFFll, "EEPROM value");
      if (!value) break;
      if (!instrument_.config().allow_eeprom_write) {
        Fail(scpi::kCommandProtected, "EEPROM writes are off (start the server with --allow-eeprom-write)");
        break;
      }
      if (!changes_card()) break;
      const QString backup = core::EepromBackupPath(QString::fromStdString(
          instrument_.config().backup_dir + "/card" + std::to_string(slot) + "-eeprom.txt"));
      return Job([slot, at, value = static_cast<uint32_t>(*value), backup](core::Session& s) {
        core::EepromWrite w;
        try {
          w = s.WriteEepromDword(slot, at, value, backup);
        } catch (const core::FileError& e) {
          return Failed(scpi::kExecutionError, std::string(e.what()) + "; nothing written");
        }
        if (!w.verified) return Failed(scpi::kHardwareError, core::Session::VerifyFailureText(w));
        return Reply{};
      });
    }
    case kSeqData: case kSeqLoad: case kSeqUpdate: case kSeqVerify: case kSeqDelete: case kSeqCount:
    case kSeqSamples: case kSeqDac: case kSeqRepeat: case kSeqTrigger: case kSeqNext: case kSeqLead:
    case kSeqTrail:
      break;  // ExecuteSequence, above
    case kDiagEepromList:
      if (!Count(u, 0, 0) || !CardReady()) break;
      return Job([slot](core::Session& s) {
        std::string list;
        for (const QString& row : core::Session::EepromListingRows(s.ReadEeprom(slot)))
          list += (list.empty() ? "" : ",") + scpi::Quoted(row.toStdString());
        return Reply{list, {}};
      });
  }
  return std::nullopt;
}

}  // namespace kv6420::server
