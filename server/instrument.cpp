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
#include "memory_layout.h"
#include "server/scpi_commands.h"

namespace kv6420::server {
namespace {

using scpi::Error;
using scpi::Param;
using scpi::ParamKind;
using scpi::Unit;

constexpr const char* kScpiVersion = "1999.0";
constexpr int64_t kMemoryWords = layout::kMemoryWords;
// Samples of one channel in a single segment: the segment area Clean_16MEG
// clears, 2,097,152 - 128 samples.
constexpr int64_t kMaxChannelSamples = core::kCleanSamples;
constexpr int64_t kMaxSineLength = 1048576;
constexpr int kMaxTestRuns = 1000;
constexpr uint32_t kEepromBytes = 0x80;
constexpr uint32_t kSerialOffset = 0x74;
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

// A sample clock in hertz: a number with an optional frequency suffix, or
// MINimum, MAXimum, DEFault.
struct Hertz {
  int64_t hz = 0;
  Error error;
};
Hertz ClockValue(const Param& p) {
  const std::vector<uint32_t>& clocks = core::CardClocks();
  if (p.kind == ParamKind::kCharacter) {
    if (scpi::IsWord(p, "MINimum")) return {*std::min_element(clocks.begin(), clocks.end()), {}};
    if (scpi::IsWord(p, "MAXimum")) return {*std::max_element(clocks.begin(), clocks.end()), {}};
    if (scpi::IsWord(p, "DEFault")) return {clocks.front(), {}};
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
  const double hz = std::nearbyint(*v * scale);
  if (!core::IsCardClock(static_cast<int64_t>(std::clamp(hz, -1.0, 1e12))))
    return {0, {scpi::kDataOutOfRange, "sample clock " + std::string(p.text) + std::string(p.suffix) +
                                           "; the card has " + core::CardClockList().toStdString() + " Hz"}};
  return {static_cast<int64_t>(hz), {}};
}

}  // namespace

// ---- shared state

CardState Cards::Get(int32_t slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slot >= 1 && slot <= 4 ? cards_[slot] : CardState{};
}

void Cards::Update(int32_t slot, const std::function<void(CardState&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot >= 1 && slot <= 4) change(cards_[slot]);
}

std::vector<int32_t> Cards::OpenSlots() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int32_t> open;
  for (int32_t s = 1; s <= 4; ++s)
    if (cards_[s].open) open.push_back(s);
  return open;
}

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
  const std::vector<int32_t> open = instrument_.cards().OpenSlots();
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
  if (instrument_.cards().Get(slot_).open) return true;
  Fail(scpi::kHardwareMissing, "no card in slot " + std::to_string(slot_));
  return false;
}

// The channel a SOURce<n> suffix names, 1 when none is written; 0 (after
// -114) when it is not 1 to `last`.
int Client::Channel(const Unit& u, int suffix, int last) {
  const int channel = suffix < 0 ? 1 : suffix;
  if (channel >= 1 && channel <= last) return channel;
  Fail(scpi::kHeaderSuffixOutOfRange,
       std::string(u.header) + ": channels 1 to " + std::to_string(last));
  return 0;
}

std::optional<Job> Client::Execute(const Unit& u) {
  const scpi::CommandTree::Match m = Commands().Find(u, path_);
  if (m.error) {
    Fail(m.error.code, m.error.detail);
    return std::nullopt;
  }
  path_ = m.next_path;
  if (IsSequenceCommand(m.id)) return ExecuteSequence(u, m.id, m.suffix);
  Cards& cards = instrument_.cards();
  const int32_t slot = slot_;
  const CardState card = cards.Get(slot);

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

  switch (static_cast<Command>(m.id)) {
    case kIdn:
      if (!Count(u, 0, 0)) break;
      Respond(instrument_.config().maker + ",KV6420," + std::to_string(card.serial) + "," +
              instrument_.config().version);
      break;
    case kRst:
      if (!Count(u, 0, 0) || !changes_card()) break;
      return Job([slot, &cards](core::Session& s) {
        s.Stop(slot);
        s.SetClock(slot, core::CardClocks().front());
        cards.Update(slot, [](CardState& c) {
          c.output = false;
          c.clock = core::CardClocks().front();
          c.external = false;
          c.markers = true;
        });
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
        return Reply{s.RunTest(slot, MemTest, 1) == 0 ? "0" : "1", {}};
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
      for (int32_t s : cards.OpenSlots()) list += (list.empty() ? "" : ",") + scpi::Quoted("CARD" + std::to_string(s));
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
      } else if (auto v = integer(0, 1, 4, "card")) {
        n = *v;
      } else {
        break;
      }
      if (!cards.Get(static_cast<int32_t>(n)).open) {
        Fail(scpi::kHardwareMissing, "no card in slot " + std::to_string(n));
        break;
      }
      slot_ = static_cast<int32_t>(n);
      break;
    }
    case kFrequency: {
      if (!Channel(u, m.suffix, layout::kChannels)) break;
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
      return Job([slot, hz, &cards](core::Session& s) {
        s.SetClock(slot, hz);
        cards.Update(slot, [hz](CardState& c) { c.clock = hz; });
        return Reply{};
      });
    }
    case kOutput: {
      if (u.query) {
        if (Count(u, 0, 0)) Respond(card.output ? "1" : "0");
        break;
      }
      if (!Count(u, 1, 1)) break;
      const std::optional<bool> on = boolean(0);
      if (!on || !changes_card()) break;
      return Job([slot, on = *on, &cards](core::Session& s) {
        if (on) s.Run(slot, cards.Get(slot).external);
        else s.Stop(slot);
        cards.Update(slot, [on](CardState& c) { c.output = on; });
        return Reply{};
      });
    }
    case kTrigSource: {
      if (u.query) {
        if (Count(u, 0, 0)) Respond(card.external ? "EXT" : "BUS");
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
      return Job([slot, external, &cards](core::Session& s) {
        // Running output restarts in the new mode at once.
        if (s.Running(slot)) s.Run(slot, external);
        cards.Update(slot, [external](CardState& c) { c.external = external; });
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
      return Job([slot, on = *on, &cards](core::Session&) {
        cards.Update(slot, [on](CardState& c) { c.markers = on; });
        return Reply{};
      });
    }
    case kAttenuation: {
      const int channel = Channel(u, m.suffix, 4);
      if (!channel) break;
      if (u.query) {
        if (!Count(u, 0, 0)) break;
        const int level = card.atten[channel - 1];
        Respond(level < 0 ? kNotANumber : std::to_string(level));
        break;
      }
      if (!Count(u, 1, 1)) break;
      const std::optional<int64_t> level = integer(0, 0, 63, "attenuation");
      if (!level || !changes_card()) break;
      return Job([slot, channel, level = static_cast<int>(*level), &cards](core::Session& s) {
        s.SetAttenuation(slot, 1u << (channel - 1), level);
        cards.Update(slot, [&](CardState& c) { c.atten[channel - 1] = level; });
        return Reply{};
      });
    }
    case kDataDac: {
      const int channel = Channel(u, m.suffix, layout::kChannels);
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
        if (static_cast<int64_t>(bytes.size() / 2) > kMaxChannelSamples) {
          Fail(scpi::kTooMuchData, std::to_string(bytes.size() / 2) + " samples; a channel holds " +
                                       std::to_string(kMaxChannelSamples));
          break;
        }
        samples = Words(bytes, message_);
      } else {
        if (static_cast<int64_t>(u.params.size()) > kMaxChannelSamples) {
          Fail(scpi::kTooMuchData, std::to_string(u.params.size()) + " samples; a channel holds " +
                                       std::to_string(kMaxChannelSamples));
          break;
        }
        samples = WordBuffer(u.params.size());
        bool ok = true;
        for (size_t i = 0; i < u.params.size() && ok; ++i) {
          if (u.params[i].kind == ParamKind::kBlock) {
            Fail(scpi::kDataTypeError, "samples: one block, or a list of numbers");
            ok = false;
          } else if (auto v = integer(i, 0, 4095, "sample")) {
            samples.writable()[i] = static_cast<uint16_t>(*v);
          } else {
            ok = false;
          }
        }
        if (!ok) break;
      }
      const int64_t n = static_cast<int64_t>(samples.size());
      if (n < 8 || n % 8 != 0) {
        // The segment holds whole blocks of 8 samples; the rest would be dropped.
        Fail(scpi::kDataOutOfRange, std::to_string(n) + " samples; a multiple of 8 is needed");
        break;
      }
      if (!changes_card()) break;
      // The session checks the samples (0 to 4095) before it writes any, on
      // the card worker: the network thread only receives them.
      return Job([slot, channel, samples, &cards](core::Session& s) {
        const CardState c = cards.Get(slot);
        try {
          s.LoadSamples({slot, 1u << (channel - 1), c.external, c.markers}, samples.data(), samples.size(), false);
        } catch (const core::SampleError& e) {
          return Failed(scpi::kDataOutOfRange, std::string(e.what()) + "; nothing written");
        }
        return Reply{};
      });
    }
    case kFuncSine: {
      const int channel = Channel(u, m.suffix, layout::kChannels);
      if (!channel || !Count(u, 2, 3)) break;
      const std::optional<int64_t> divisor = integer(0, 4, 64, "divisor");
      if (!divisor) break;
      if (*divisor != 4 && *divisor != 8 && *divisor != 16 && *divisor != 32 && *divisor != 64) {
        Fail(scpi::kIllegalParameterValue, "divisor 4, 8, 16, 32 or 64");
        break;
      }
      const std::optional<int64_t> length = integer(1, 1, kMaxSineLength, "length");
      if (!length) break;
      const bool skew = u.params.size() == 3;
      if (skew && !scpi::IsWord(u.params[2], "SKEW")) {
        Fail(scpi::kIllegalParameterValue, "third parameter: SKEW");
        break;
      }
      if (!changes_card()) break;
      return Job([slot, channel, d = static_cast<double>(*divisor), length = static_cast<int32_t>(*length), skew,
                  &cards](core::Session& s) {
        const int32_t n = core::MakeLength(length);
        const CardState c = cards.Get(slot);
        s.MakeSine({slot, 1u << (channel - 1), c.external, c.markers}, n, skew ? core::SkewedDivisor(n, d) : d);
        return Reply{};
      });
    }
    case kMemData: {
      if (u.query) {
        if (!Count(u, 2, 2)) break;
        const auto first = integer(0, 0, kMemoryWords - 1, "address");
        if (!first) break;
        const auto count = integer(1, 1, kMemoryWords, "count");
        if (!count) break;
        if (*first + *count > kMemoryWords) {
          Fail(scpi::kDataOutOfRange, "words " + std::to_string(*first) + " to " + std::to_string(*first + *count - 1) +
                                          "; the memory ends at " + std::to_string(kMemoryWords - 1));
          break;
        }
        if (!CardReady()) break;
        return Job([slot, first = *first, count = *count](core::Session& s) {
          return Reply{scpi::Block(LittleEndian(s.ReadWords(slot, first, count))), {}};
        });
      }
      if (!Count(u, 2, 2)) break;
      const auto first = integer(0, 0, kMemoryWords - 1, "address");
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
      if (*first + count > kMemoryWords) {
        Fail(scpi::kTooMuchData, std::to_string(count) + " words from " + std::to_string(*first) +
                                     " run past the memory's end");
        break;
      }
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
        const auto f = integer(0, 0, kMemoryWords - 1, "from");
        if (!f) break;
        const auto t = integer(1, *f + 1, kMemoryWords, "to");
        if (!t) break;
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
        const auto v = integer(0, 1, kMaxTestRuns, "runs");
        if (!v) break;
        runs = *v;
      }
      if (!changes_card()) break;
      return Job([slot, runs](core::Session& s) {
        return Reply{std::to_string(s.RunTest(slot, MemTest, static_cast<int>(runs))), {}};
      });
    }
    case kDiagEeprom: {
      if (!Count(u, u.query ? 1 : 2, u.query ? 1 : 2)) break;
      const auto offset = integer(0, 0, kEepromBytes - 4, "EEPROM offset");
      if (!offset) break;
      if (*offset % 4 != 0) {
        Fail(scpi::kDataOutOfRange, "EEPROM offset " + std::to_string(*offset) + " is not a multiple of 4");
        break;
      }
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
      return Job([slot, at, value = static_cast<uint32_t>(*value), backup, &cards](core::Session& s) {
        core::EepromDwords image = s.ReadEeprom(slot);
        image[at / 4] = value;
        core::EepromWrite w;
        try {
          w = s.WriteEeprom(slot, image, backup);
        } catch (const core::FileError& e) {
          return Failed(scpi::kExecutionError, std::string(e.what()) + "; nothing written");
        }
        if (!w.verified)
          return Failed(scpi::kHardwareError, w.restored ? "EEPROM verify failed; the backup was written back"
                                                         : "EEPROM verify failed and the backup did not read back (" +
                                                               w.backup_path.toStdString() + ")");
        if (at == kSerialOffset) cards.Update(slot, [value](CardState& c) { c.serial = static_cast<int32_t>(value); });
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
