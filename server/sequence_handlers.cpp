// The SEQuence subsystem: a connection builds a sequence (whole, as the
// sequence file's JSON in SEQuence:DATA, or step by step with
// SEQuence:SEGMent<n>:...), then loads it to its card, updates it in place,
// verifies it or reads the card's program back. Under INSTrument:COUPle all
// of that acts on the coupled cards as one group of 8 x N channels. The model, its check, its
// image, the update and the read-back are the core's (core/sequence.h);
// this file translates SCPI to them, and their problems to the error queue.
#include <algorithm>
#include <memory>
#include <string>

#include "core/card_rules.h"
#include "core/sequence.h"
#include "server/instrument.h"

namespace kv6420::server {
namespace {

using scpi::Error;
using scpi::Param;
using scpi::ParamKind;
using scpi::Unit;

// A validator problem as an error queue entry: its place and text. Broken
// card limits are -222; other problems (a name no segment has, a refused
// file) -224.
Error ProblemError(const core::Problem& p) {
  return Error{p.rule.empty() ? scpi::kIllegalParameterValue : scpi::kDataOutOfRange, p.Text()};
}

// Every error of a refused sequence, in order; the queue keeps what fits.
Reply Refused(const core::SequenceError& e) {
  Reply r;
  for (const core::Problem& p : e.problems())
    if (p.error) r.errors.push_back(ProblemError(p));
  if (r.errors.empty()) r.errors.push_back({scpi::kExecutionError, e.what()});
  return r;
}

// Runs a sequence job, turning the core's refusals into error entries.
template <class F>
Reply Guarded(F&& f) {
  try {
    return f();
  } catch (const core::SequenceError& e) {
    return Refused(e);
  } catch (const core::rules::ArgumentError& e) {
    return Reply{std::nullopt, {Error{scpi::kDataOutOfRange, e.what()}}};
  }
}

// A name for a segment added by number, "s<n>" as a read-back names them,
// made unique if the sequence already has it.
std::string NewName(const core::Sequence& seq, size_t n) {
  auto taken = [&](const std::string& name) {
    return std::any_of(seq.segments.begin(), seq.segments.end(),
                       [&](const core::SequenceSegment& s) { return s.name == name; });
  };
  std::string name = "s" + std::to_string(n);
  for (int k = 2; taken(name); ++k) name = "s" + std::to_string(n) + "_" + std::to_string(k);
  return name;
}

}  // namespace

namespace rules = core::rules;

bool Client::SequenceCardsReady() {
  // The group's cards are checked by the session's group calls, in the job.
  return !coupled_.empty() || CardReady();
}

core::Sequence& Client::Building() {
  if (!sequence_) sequence_ = std::make_shared<core::Sequence>();
  return *sequence_;
}

std::optional<int64_t> Client::Ruled(const Unit& u, size_t i, const rules::Range& range) {
  const std::string what(range.key);
  const auto v = Integer(u, i, range.min, range.max, what.c_str());
  if (v && !range.Holds(*v)) {
    Fail(scpi::kDataOutOfRange, what + " " + std::to_string(*v) + ": " + range.Describe());
    return std::nullopt;
  }
  return v;
}

bool Client::LimitQuery(const Unit& u, const rules::Range& range) {
  if (!u.query || u.params.empty()) return false;
  if (!Count(u, 1, 1)) return true;
  if (scpi::IsWord(u.params[0], "MINimum")) Respond(std::to_string(range.min));
  else if (scpi::IsWord(u.params[0], "MAXimum")) Respond(std::to_string(range.max));
  else Fail(scpi::kIllegalParameterValue, std::string(u.header) + "? MINimum or MAXimum");
  return true;
}

core::SequenceSegment* Client::Segment(const Unit& u, int suffix) {
  core::Sequence& seq = Building();
  const size_t count = seq.segments.size();
  const int n = suffix < 0 ? 1 : suffix;
  if (n >= 1 && static_cast<size_t>(n) <= count) return &seq.segments[static_cast<size_t>(n - 1)];
  Fail(scpi::kHeaderSuffixOutOfRange, std::string(u.header) + ": the sequence has " + std::to_string(count) +
                                          " segments (SEQuence:SEGMent<n>:SAMPles adds one)");
  return nullptr;
}

void Client::SegmentField(const Unit& u, int suffix, const rules::Range& range,
                          int64_t core::SequenceSegment::*member) {
  if (LimitQuery(u, range)) return;
  core::SequenceSegment* s = Segment(u, suffix);
  if (!s) return;
  if (u.query) {
    if (Count(u, 0, 0)) Respond(std::to_string(s->*member));
    return;
  }
  if (!Count(u, 1, 1)) return;
  if (auto v = Ruled(u, 0, range)) s->*member = *v;
}

std::optional<Job> Client::SeqData(const Unit& u, int /*suffix*/) {
  Building();
  if (u.query) {
    // The card's program, read back, in the file's JSON form.
    if (!Count(u, 0, 0) || !SequenceCardsReady()) return std::nullopt;
    return Job([slot = slot_, group = coupled_](core::Session& s) {
      return Guarded([&] {
        const core::SequenceReadBack back = group.empty() ? s.ReadSequence(slot) : s.ReadGroupSequence(group);
        const QByteArray json = core::SequenceJson(back.sequence);
        return Reply{scpi::Block(std::string_view(json.constData(), static_cast<size_t>(json.size()))), {}};
      });
    });
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  if (u.params[0].kind != ParamKind::kBlock && u.params[0].kind != ParamKind::kString) {
    Fail(scpi::kDataTypeError, "SEQuence:DATA: the sequence's JSON as a definite-length block");
    return std::nullopt;
  }
  const std::string json =
      u.params[0].kind == ParamKind::kBlock ? std::string(u.params[0].text) : scpi::StringValue(u.params[0]);
  core::FilePolicy policy;
  policy.mode = core::FilePolicy::Mode::kRefuse;
  std::string base;
  if (instrument_.config().files_dir) {
    policy.mode = core::FilePolicy::Mode::kWithin;
    policy.root = *instrument_.config().files_dir;
    base = policy.root;
  }
  std::vector<core::Problem> problems;
  core::Sequence parsed =
      core::ParseSequenceJson(QByteArray::fromStdString(json), base, policy, &problems, "SEQuence:DATA");
  if (core::HasErrors(problems)) {
    // The connection's sequence stays as it was. Every problem, as a check
    // of the file gives them (the read's, then the rest of the check's).
    for (const core::Problem& p : core::CheckSequence(parsed))
      if (p.error) Fail(ProblemError(p).code, p.Text());
    return std::nullopt;
  }
  *sequence_ = std::move(parsed);
  return std::nullopt;
}

std::optional<Job> Client::SeqLoad(const Unit& u, int /*suffix*/) {
  Building();
  if (!Count(u, 0, 0) || !MayChange() || !SequenceCardsReady()) return std::nullopt;
  return Job([slot = slot_, group = coupled_, sequence = sequence_](core::Session& s) {
    return Guarded([&] {
      // The load sets the sequence's clock, and the session's record with it.
      if (group.empty()) s.LoadSequence(slot, *sequence);
      else s.LoadGroupSequence(group, *sequence);
      return Reply{};
    });
  });
}

std::optional<Job> Client::SeqUpdate(const Unit& u, int /*suffix*/) {
  Building();
  if (!Count(u, 0, 0) || !MayChange() || !SequenceCardsReady()) return std::nullopt;
  return Job([slot = slot_, group = coupled_, sequence = sequence_](core::Session& s) {
    return Guarded([&] {
      const core::SequenceUpdate up =
          group.empty() ? s.UpdateSequence(slot, *sequence) : s.UpdateGroupSequence(group, *sequence);
      if (!up.ok())
        return Reply{std::nullopt,
                     {Error{scpi::kHardwareError, std::to_string(up.mismatches) +
                                                      " updated words do not read back as written"}}};
      return Reply{};
    });
  });
}

// "<differing words>,<words compared>,<the first difference>".
std::optional<Job> Client::SeqVerify(const Unit& u, int /*suffix*/) {
  Building();
  if (!Count(u, 0, 0) || !SequenceCardsReady()) return std::nullopt;
  return Job([slot = slot_, group = coupled_, sequence = sequence_](core::Session& s) {
    return Guarded([&] {
      const core::SequenceVerify v =
          group.empty() ? s.VerifySequence(slot, *sequence) : s.VerifyGroupSequence(group, *sequence);
      return Reply{std::to_string(v.differences) + "," + std::to_string(v.compared) + "," +
                       scpi::Quoted(v.first.empty() ? std::string() : v.first.front().text),
                   {}};
    });
  });
}

std::optional<Job> Client::SeqDelete(const Unit& u, int /*suffix*/) {
  core::Sequence& seq = Building();
  if (Count(u, 0, 0)) seq = core::Sequence{};
  return std::nullopt;
}

std::optional<Job> Client::SeqCount(const Unit& u, int /*suffix*/) {
  const size_t count = Building().segments.size();
  if (LimitQuery(u, rules::kSegments)) return std::nullopt;
  if (Count(u, 0, 0)) Respond(std::to_string(count));
  return std::nullopt;
}

std::optional<Job> Client::SeqSamples(const Unit& u, int suffix) {
  core::Sequence& seq = Building();
  const size_t count = seq.segments.size();
  if (LimitQuery(u, rules::kChainSamples)) return std::nullopt;
  const int n = suffix < 0 ? 1 : suffix;
  if (u.query || static_cast<size_t>(n) != count + 1) {
    SegmentField(u, suffix, rules::kChainSamples, &core::SequenceSegment::samples);
    return std::nullopt;
  }
  // The next number adds a segment.
  if (!Count(u, 1, 1)) return std::nullopt;
  if (static_cast<int64_t>(count) >= rules::kSegments.max) {
    Fail(scpi::kTooMuchData, "a chain holds " + rules::kSegments.Describe());
    return std::nullopt;
  }
  const auto samples = Ruled(u, 0, rules::kChainSamples);
  if (!samples) return std::nullopt;
  core::SequenceSegment added;
  added.name = NewName(seq, count + 1);
  added.samples = *samples;
  seq.segments.push_back(std::move(added));
  return std::nullopt;
}

std::optional<Job> Client::SeqDac(const Unit& u, int suffix) {
  core::SequenceSegment* s = Segment(u, suffix);
  if (!s || !Count(u, 2, 2)) return std::nullopt;
  // Coupled, the sequence's channels are the group's: 8 on each card.
  rules::Range channels = rules::kGroupChannel;
  channels.max = core::kSequenceChannels * static_cast<int64_t>(std::max<size_t>(1, coupled_.size()));
  const auto channel = Ruled(u, 0, channels);
  if (!channel) return std::nullopt;
  const Param& block = u.params[1];
  if (block.kind != ParamKind::kBlock) {
    Fail(scpi::kDataTypeError, "samples: a definite-length block of 16-bit words");
    return std::nullopt;
  }
  if (!WholeWords(block.text)) return std::nullopt;
  // Kept as given: the check names a value above 4095 by its place.
  core::ChannelSource src;
  src.kind = core::ChannelSource::Kind::kValues;
  src.values.resize(block.text.size() / 2);
  for (size_t i = 0; i < src.values.size(); ++i)
    src.values[i] = static_cast<uint16_t>(static_cast<unsigned char>(block.text[2 * i]) |
                                          static_cast<unsigned char>(block.text[2 * i + 1]) << 8);
  s->channels[static_cast<size_t>(*channel - 1)] = std::move(src);
  return std::nullopt;
}

std::optional<Job> Client::SeqRepeat(const Unit& u, int suffix) {
  SegmentField(u, suffix, rules::kRepeat, &core::SequenceSegment::repeat);
  return std::nullopt;
}

std::optional<Job> Client::SeqLead(const Unit& u, int suffix) {
  SegmentField(u, suffix, rules::kBlockValue, &core::SequenceSegment::lead);
  return std::nullopt;
}

std::optional<Job> Client::SeqTrail(const Unit& u, int suffix) {
  SegmentField(u, suffix, rules::kBlockValue, &core::SequenceSegment::trail);
  return std::nullopt;
}

std::optional<Job> Client::SeqTrigger(const Unit& u, int suffix) {
  core::SequenceSegment* s = Segment(u, suffix);
  if (!s) return std::nullopt;
  if (u.query) {
    if (Count(u, 0, 0)) Respond(s->trigger ? "1" : "0");
    return std::nullopt;
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  const std::optional<bool> on = scpi::Boolean(u.params[0]);
  if (!on) {
    Fail(scpi::kIllegalParameterValue, std::string(u.header) + ": ON or OFF");
    return std::nullopt;
  }
  s->trigger = *on;
  return std::nullopt;
}

// A segment's number; 0: the following segment (the last goes back to the first).
std::optional<Job> Client::SeqNext(const Unit& u, int suffix) {
  core::SequenceSegment* s = Segment(u, suffix);
  if (!s) return std::nullopt;
  const core::Sequence& seq = *sequence_;
  const size_t count = seq.segments.size();
  if (u.query) {
    if (!Count(u, 0, 0)) return std::nullopt;
    size_t n = 0;
    for (size_t i = 0; i < count && !s->next.empty(); ++i)
      if (seq.segments[i].name == s->next) n = i + 1;
    Respond(std::to_string(n));
    return std::nullopt;
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  const auto next = Integer(u, 0, 0, static_cast<int64_t>(count), "next segment");
  if (!next) return std::nullopt;
  s->next = *next == 0 ? std::string() : seq.segments[static_cast<size_t>(*next - 1)].name;
  return std::nullopt;
}

}  // namespace kv6420::server
