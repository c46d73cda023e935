// SEQuence:SEGMent<n>:...: a connection's sequence built segment by
// segment, numbered from 1 as the SCPI suffix and the read-back's names
// (s1, s2, ...) count them. What one command gives is checked at once by the
// core's own check of that part (wrong lengths, values above 4095, a marker
// outside its segment, a shape parameter out of its range); what depends on
// the whole sequence (names, NEXT references, the chain's length) waits for
// SEQuence:CHECk? and SEQuence:LOAD.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>

#include "core/card_rules.h"
#include "core/sequence.h"
#include "server/core_errors.h"
#include "server/instrument.h"
#include "server/word_blocks.h"

namespace kv6420::server {
namespace {

using scpi::Error;
using scpi::Param;
using scpi::ParamKind;
using scpi::Unit;

namespace rules = core::rules;

// Wide enough for any value the check then refuses by name.
constexpr int64_t kAny = int64_t{1} << 40;

// The name SEQuence:SEGMent<n>:SAMPles gives segment n, "s<n>" as a
// read-back names them, made unique if the sequence already has it.
std::string NewName(const core::Sequence& seq, size_t n) {
  // If "s3" is taken, s3_2 is tried, then s3_3, until one is free.
  auto taken = [&](const std::string& name) {
    return std::any_of(seq.segments.begin(), seq.segments.end(),
                       [&](const core::SequenceSegment& s) { return s.name == name; });
  };
  std::string name = "s" + std::to_string(n);
  for (int k = 2; taken(name); ++k) name = "s" + std::to_string(n) + "_" + std::to_string(k);
  return name;
}

// A segment's name and length: what the check needs to judge one part of it.
core::SequenceSegment ProbeOf(const core::SequenceSegment& s) {
  // Markers, channels and the other fields keep their defaults, so the check has nothing to say
  // about parts the current command does not touch. The length goes along because samples and
  // markers are judged against it.
  core::SequenceSegment probe;
  probe.name = s.name;
  probe.samples = s.samples;
  return probe;
}

std::string Lower(std::string_view word) {
  std::string out(word);
  // The detour through unsigned char is needed: std::tolower is undefined for a negative char,
  // which a byte above 0x7F may be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Shortest(double v) {
  char text[32];
  // Without a precision, std::to_chars writes the shortest text that reads back as the same
  // double, so 0.1 stays 0.1. It adds no terminating zero, hence the end pointer.
  const auto r = std::to_chars(text, text + sizeof text, v);
  return std::string(text, r.ptr);
}

}  // namespace

// Checks a probe as a sequence of one segment and reports only errors filed under the given key;
// warnings and other keys are passed over. Channel 0 and a negative element switch those filters
// off. On false the errors have been reported and the caller must leave the real segment as it
// was.
bool Client::Early(core::SequenceSegment& probe, const std::string& key, int channel, int64_t element) {
  core::Sequence seq;
  seq.segments.push_back(std::move(probe));
  const std::vector<core::Problem> problems = core::CheckGroupSequence(seq, SequenceCards());
  // The probe is handed back whatever the outcome, because callers move the checked part out of it
  // afterwards.
  probe = std::move(seq.segments.front());
  bool ok = true;
  for (const core::Problem& p : problems) {
    if (!p.error || p.key != key || (channel > 0 && p.channel != channel) || (element >= 0 && p.element != element))
      continue;
    const Error e = ProblemError(p);
    Fail(e.code, e.detail);
    ok = false;
  }
  return ok;
}

std::optional<int64_t> Client::Ruled(const Unit& u, size_t i, const rules::Range& range) {
  const std::string what(range.key);
  const auto v = Integer(u, i, range.min, range.max, what.c_str());
  // Lying between min and max is not enough: the range's own Holds decides, and Describe supplies
  // the wording of the refusal.
  if (v && !range.Holds(*v)) {
    Fail(scpi::kDataOutOfRange, what + " " + std::to_string(*v) + ": " + range.Describe());
    return std::nullopt;
  }
  return v;
}

// The words are resolved here to the range's own limits, since Integer is given the far wider kAny
// bounds. A number comes back unjudged, so the caller has to pass it through Early. The parameter
// must exist, so Count comes first.
std::optional<int64_t> Client::RuledValue(const Unit& u, size_t i, const rules::Range& range, const char* what) {
  if (scpi::IsWord(u.params[i], "MINimum")) return range.min;
  if (scpi::IsWord(u.params[i], "MAXimum")) return range.max;
  return Integer(u, i, -kAny, kAny, what);
}

// True means the query was dealt with, by an answer or an error, and the caller must stop. A set
// command or a query without parameters gives false. Callers ask this before looking up the
// segment, so limits can be read even while the sequence is empty.
bool Client::LimitQuery(const Unit& u, const rules::Range& range) {
  if (!u.query || u.params.empty()) return false;
  if (!Count(u, 1, 1)) return true;
  if (scpi::IsWord(u.params[0], "MINimum")) Respond(std::to_string(range.min));
  else if (scpi::IsWord(u.params[0], "MAXimum")) Respond(std::to_string(range.max));
  else Fail(scpi::kIllegalParameterValue, std::string(u.header) + "? MINimum or MAXimum");
  return true;
}

// Suffixes count from 1 and a missing one means 1; 0 is refused. On nullptr the error has been
// reported. The pointer leads into the segments vector, so it must not be kept across an added
// segment. As Building has run, sequence_ is set once this returns.
core::SequenceSegment* Client::Segment(const Unit& u, int suffix) {
  core::Sequence& seq = Building();
  const size_t count = seq.segments.size();
  const int n = suffix < 0 ? 1 : suffix;
  if (n >= 1 && static_cast<size_t>(n) <= count) return &seq.segments[static_cast<size_t>(n - 1)];
  Fail(scpi::kHeaderSuffixOutOfRange, std::string(u.header) + ": the sequence has " + std::to_string(count) +
                                          " segments (SEQuence:SEGMent<n>:SAMPles adds one)");
  return nullptr;
}

// Shared get and set for the integer fields, picked by member pointer. The key does double duty:
// it names the value in messages and selects the check's problems in Early, so it has to be the
// key the check itself uses.
void Client::SegmentField(const Unit& u, int suffix, const rules::Range& range,
                          int64_t core::SequenceSegment::*member, const char* key) {
  if (LimitQuery(u, range)) return;
  core::SequenceSegment* s = Segment(u, suffix);
  if (!s) return;
  if (u.query) {
    if (Count(u, 0, 0)) Respond(std::to_string(s->*member));
    return;
  }
  if (!Count(u, 1, 1)) return;
  const auto v = RuledValue(u, 0, range, key);
  if (!v) return;
  // The new value is tried on a probe and reaches the segment only if it passes, so a refused
  // command changes nothing. The probe carries no markers or channel samples, so a new length is
  // not compared here with those the segment already has.
  core::SequenceSegment probe = ProbeOf(*s);
  probe.*member = *v;
  if (Early(probe, key)) s->*member = *v;
}

std::optional<Job> Client::SeqSamples(const Unit& u, int suffix) {
  core::Sequence& seq = Building();
  const size_t count = seq.segments.size();
  if (LimitQuery(u, rules::kChainSamples)) return std::nullopt;
  const int n = suffix < 0 ? 1 : suffix;
  // With two segments, SEGMent3 adds one, SEGMent2 changes its length, and SEGMent4 or SEGMent0
  // goes on to SegmentField, where Segment refuses it. On an empty sequence a missing suffix adds
  // the first segment.
  if (u.query || static_cast<size_t>(n) != count + 1) {
    SegmentField(u, suffix, rules::kChainSamples, &core::SequenceSegment::samples, "samples");
    return std::nullopt;
  }
  // The next number adds a segment.
  if (!Count(u, 1, 1)) return std::nullopt;
  // Tested against the count before adding, so the chain can reach the maximum but not pass it.
  if (static_cast<int64_t>(count) >= rules::kSegments.max) {
    Fail(scpi::kTooMuchData, "a chain holds " + rules::kSegments.Describe());
    return std::nullopt;
  }
  const auto samples = RuledValue(u, 0, rules::kChainSamples, "samples");
  if (!samples) return std::nullopt;
  core::SequenceSegment added;
  // SeqNext makes the same NewName call for a number past the end. With two segments, NEXT 3
  // stores "s3", and the third segment, added here, then gets that name, provided no other segment
  // took it in between.
  added.name = NewName(seq, count + 1);
  added.samples = *samples;
  if (Early(added, "samples")) seq.segments.push_back(std::move(added));
  return std::nullopt;
}

// SEQuence:SEGMent<n>:DATA:DAC <channel>,<samples as SOURce:DATA:DAC takes them>.
std::optional<Job> Client::SeqDac(const Unit& u, int suffix) {
  core::SequenceSegment* s = Segment(u, suffix);
  // The channel and at least one sample parameter; how many samples are right is left to the
  // check.
  if (!s || !Count(u, 2, SIZE_MAX)) return std::nullopt;
  // Coupled, the sequence's channels are the group's: 8 on each card.
  rules::Range channels = rules::kGroupChannel;
  // For two coupled cards channels run from 1 to 16, and channel 16 is index 15 below.
  channels.max = core::kSequenceChannels * static_cast<int64_t>(SequenceCards());
  const auto channel = Ruled(u, 0, channels);
  if (!channel) return std::nullopt;
  const std::optional<WordBuffer> words = SampleWords(u, 1);
  if (!words) return std::nullopt;
  core::SequenceSegment probe = ProbeOf(*s);
  core::ChannelSource& src = probe.channels[static_cast<size_t>(*channel - 1)];
  src.kind = core::ChannelSource::Kind::kValues;
  src.values.assign(words->data(), words->data() + words->size());
  const int c = static_cast<int>(*channel);
  // Only problems of this channel count. src refers into probe and is used after Early, so it
  // relies on Early having moved the probe back. The channel's source is replaced as a whole, so a
  // shape set earlier is gone.
  if (Early(probe, "channels", c)) s->channels[static_cast<size_t>(c - 1)] = std::move(src);
  return std::nullopt;
}

// SEQuence:SEGMent<n>:SHAPe <channel>,<shape>{,<parameter>,<value>}: the
// file's shape and parameter names (core/sequence/shapes.h), in any case.
std::optional<Job> Client::SeqShape(const Unit& u, int suffix) {
  core::SequenceSegment* s = Segment(u, suffix);
  // A query names just the channel; a set needs the channel and the shape, with any number of
  // parameters after them.
  if (!s || !Count(u, u.query ? 1 : 2, u.query ? 1 : SIZE_MAX)) return std::nullopt;
  rules::Range channels = rules::kGroupChannel;
  channels.max = core::kSequenceChannels * static_cast<int64_t>(SequenceCards());
  const auto channel = Ruled(u, 0, channels);
  if (!channel) return std::nullopt;
  const size_t at = static_cast<size_t>(*channel - 1);
  if (u.query) {
    // The shape and every parameter it takes; NONE for a channel of values or none.
    const core::ChannelSource& src = std::as_const(s->channels)[at];
    if (src.kind != core::ChannelSource::Kind::kShape) {
      Respond("NONE");
      return std::nullopt;
    }
    // Name and value pairs are written in the form the set command takes after its channel, with
    // values that read back exactly.
    std::string out = Upper(core::ShapeName(src.shape.kind));
    for (const core::ShapeParameter& p : core::ShapeParameters())
      if (p.TakenBy(src.shape.kind)) out += "," + Upper(p.key) + "," + Shortest(p.get(src.shape));
    Respond(out);
    return std::nullopt;
  }
  std::string names;
  for (const std::string& name : core::ShapeNames()) names += (names.empty() ? "" : ", ") + name;
  // The shape has to be a bare word; a quoted string or a number ends in the same "unknown shape"
  // error.
  const std::optional<core::ShapeKind> kind =
      u.params[1].kind == ParamKind::kCharacter ? core::ShapeKindNamed(Lower(u.params[1].text)) : std::nullopt;
  if (!kind) {
    Fail(scpi::kIllegalParameterValue, "unknown shape (known: " + names + ")");
    return std::nullopt;
  }
  // Channel and shape make two and each parameter adds a pair, so an odd count means a name
  // without its value. The loop below relies on this when it reads index i + 1.
  if (u.params.size() % 2 != 0) {
    Fail(scpi::kMissingParameter, std::string(u.header) + ": a value after each parameter's name");
    return std::nullopt;
  }
  // Starts from a fresh source, so parameters left out get their defaults and not the values of a
  // shape set before.
  core::SequenceSegment probe = ProbeOf(*s);
  core::ChannelSource& src = probe.channels[at];
  src.kind = core::ChannelSource::Kind::kShape;
  src.shape.kind = *kind;
  for (size_t i = 2; i < u.params.size(); i += 2) {
    const Param& name = u.params[i];
    const core::ShapeParameter* p =
        name.kind == ParamKind::kCharacter ? core::ShapeParameterNamed(Lower(name.text)) : nullptr;
    if (!p) {
      Fail(scpi::kIllegalParameterValue, "unknown key (known: " + core::ShapeParameterKeys(*kind) + ")");
      return std::nullopt;
    }
    // A name no shape knows was refused above; this one exists but belongs to other shapes, so the
    // message differs.
    if (!p->TakenBy(*kind)) {
      Fail(scpi::kIllegalParameterValue, core::NotTakenText(*kind, *p));
      return std::nullopt;
    }
    // A value with a unit counts as no number, and so do words such as MINimum, for which
    // NumberValue gives nothing.
    const std::optional<double> v = u.params[i + 1].suffix.empty() ? scpi::NumberValue(u.params[i + 1]) : std::nullopt;
    if (!v) {
      Fail(scpi::kDataTypeError, std::string(p->key) + ": a number is expected");
      return std::nullopt;
    }
    if (p->whole && !p->Holds(*v)) {
      // A whole parameter cannot even be held outside its range.
      core::Problem problem;
      // Filled in by hand, as this value never reaches the check, so that the message still names
      // the segment, channel and parameter. Parameters that are not whole are stored first and
      // judged by Early.
      problem.segment = s->name;
      problem.key = "channels";
      problem.channel = static_cast<int>(*channel);
      problem.item = p->key;
      problem.text = core::RangeText(*p, *v);
      Fail(scpi::kIllegalParameterValue, problem.Text());
      return std::nullopt;
    }
    p->set(src.shape, *v);
  }
  // Nothing is stored until every pair has been read and the check has passed, so an error in the
  // last parameter leaves the channel as it was.
  if (Early(probe, "channels", static_cast<int>(*channel))) s->channels[at] = std::move(src);
  return std::nullopt;
}

std::optional<Job> Client::SeqRepeat(const Unit& u, int suffix) {
  SegmentField(u, suffix, rules::kRepeat, &core::SequenceSegment::repeat, "repeat");
  return std::nullopt;
}

std::optional<Job> Client::SeqLead(const Unit& u, int suffix) {
  // Lead and trail share one range, kBlockValue; only the member and the key differ.
  SegmentField(u, suffix, rules::kBlockValue, &core::SequenceSegment::lead, "lead");
  return std::nullopt;
}

std::optional<Job> Client::SeqTrail(const Unit& u, int suffix) {
  SegmentField(u, suffix, rules::kBlockValue, &core::SequenceSegment::trail, "trail");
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
  // The condition asks whether a value was read, not whether it is true, so OFF gets in and stores
  // false. Either state is valid on its own, so no probe is needed.
  if (const std::optional<bool> on = Boolean(u, 0)) s->trigger = *on;
  return std::nullopt;
}

// A segment's name; renamed, the NEXT references to it follow it.
std::optional<Job> Client::SeqName(const Unit& u, int suffix) {
  core::SequenceSegment* s = Segment(u, suffix);
  if (!s) return std::nullopt;
  if (u.query) {
    if (Count(u, 0, 0)) Respond(scpi::Quoted(s->name));
    return std::nullopt;
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  if (u.params[0].kind != ParamKind::kString) {
    Fail(scpi::kDataTypeError, std::string(u.header) + ": the name as a string (\"loop\")");
    return std::nullopt;
  }
  const std::string name = scpi::StringValue(u.params[0]);
  // An empty name could not be referred to: in a segment's next, empty text already means the
  // following segment.
  if (name.empty()) {
    Fail(scpi::kIllegalParameterValue, "every segment needs a name (a non-empty text)");
    return std::nullopt;
  }
  // Has to run before the name changes, as it looks for the old one. Renaming s2 to "loop" turns
  // each NEXT of "s2" into "loop", the segment's own included. Whether another segment has the new
  // name is not asked here.
  for (core::SequenceSegment& other : sequence_->segments)
    if (other.next == s->name) other.next = name;
  s->name = name;
  return std::nullopt;
}

// The segment that follows: a number (0: the following one, the last going
// back to the first) or a name. A number past the last segment names the
// one SAMPles will add there (s<n>); like a name no segment has yet, it is
// checked with the whole sequence.
std::optional<Job> Client::SeqNext(const Unit& u, int suffix) {
  // next is stored as a name, never as a number, which is what lets SeqName carry references
  // along.
  core::SequenceSegment* s = Segment(u, suffix);
  if (!s) return std::nullopt;
  const core::Sequence& seq = *sequence_;
  const size_t count = seq.segments.size();
  if (u.query) {
    // Its number, or its name when no segment has it yet.
    if (!Count(u, 0, 0)) return std::nullopt;
    if (s->next.empty()) {
      Respond("0");
      return std::nullopt;
    }
    // If two segments share the name, the first one's number is given.
    for (size_t i = 0; i < count; ++i)
      if (seq.segments[i].name == s->next) {
        Respond(std::to_string(i + 1));
        return std::nullopt;
      }
    Respond(scpi::Quoted(s->next));
    return std::nullopt;
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  if (u.params[0].kind == ParamKind::kString) {
    // Stored without a lookup, so a segment still to be added may be named. An empty string has
    // the same effect as 0.
    s->next = scpi::StringValue(u.params[0]);
    return std::nullopt;
  }
  // Words are refused before Integer sees them, so an unquoted name gets a hint to quote it.
  if (u.params[0].kind == ParamKind::kCharacter) {
    Fail(scpi::kDataTypeError, std::string(u.header) + ": a segment's number, or its name as a string (\"" +
                                   std::string(u.params[0].text) + "\")");
    return std::nullopt;
  }
  const auto next = Integer(u, 0, 0, rules::kSegments.max, "next segment");
  if (!next) return std::nullopt;
  const size_t n = static_cast<size_t>(*next);
  // With three segments, 0 stores an empty text, 2 the second segment's present name, and 5 stores
  // "s5", or "s5_2" if some segment is already called s5.
  s->next = n == 0 ? std::string() : n <= count ? seq.segments[n - 1].name : NewName(seq, n);
  return std::nullopt;
}

// SEQuence:SEGMent<n>:MARKer<k> <sample>,<first nibble>[,<second nibble>],
// as the file's markers; the next number adds one.
std::optional<Job> Client::SeqMarker(const Unit& u, int suffix) {
  core::SequenceSegment* s = Segment(u, suffix);
  if (!s) return std::nullopt;
  const size_t count = s->markers.size();
  const int k = inner_suffix_ < 0 ? 1 : inner_suffix_;
  // With two markers, MARKer3 adds one, MARKer2 replaces or reads the second, and MARKer4 is
  // refused. A query for MARKer3 is refused too, since only a set can add.
  const bool adds = !u.query && static_cast<size_t>(k) == count + 1;
  if (k < 1 || (static_cast<size_t>(k) > count && !adds)) {
    Fail(scpi::kHeaderSuffixOutOfRange, std::string(u.header) + ": the segment has " + std::to_string(count) +
                                            " markers (MARKer" + std::to_string(count + 1) + " adds one)");
    return std::nullopt;
  }
  if (u.query) {
    if (!Count(u, 0, 0)) return std::nullopt;
    const core::Marker& m = s->markers[static_cast<size_t>(k - 1)];
    Respond(std::to_string(m.sample) + "," + std::to_string(m.first) + "," + std::to_string(m.second));
    return std::nullopt;
  }
  if (!Count(u, 2, 3)) return std::nullopt;
  core::Marker m;
  // The bounds are wide on purpose, leaving the real limits to the check; those of the nibbles
  // just ensure that the casts to int below fit.
  const auto sample = Integer(u, 0, -kAny, kAny, "marker sample");
  // Each value is read only if the one before it was, so the first bad one ends the command. A
  // second nibble left out is 0: "5,3" is stored as 5,3,0.
  const auto first = sample ? Integer(u, 1, INT32_MIN, INT32_MAX, "first nibble") : std::nullopt;
  const auto second = !first ? std::nullopt : u.params.size() == 3 ? Integer(u, 2, INT32_MIN, INT32_MAX, "second nibble")
                                                                   : std::optional<int64_t>(0);
  if (!second) return std::nullopt;
  m.sample = *sample;
  m.first = static_cast<int>(*first);
  m.second = static_cast<int>(*second);
  core::SequenceSegment probe = ProbeOf(*s);
  // All markers go along, so the check sees the new one among its neighbours and its index k - 1
  // is the same in probe and segment. Only problems of that element count here.
  probe.markers = s->markers;
  if (adds) probe.markers.push_back(m);
  else probe.markers[static_cast<size_t>(k - 1)] = m;
  if (Early(probe, "markers", 0, k - 1)) s->markers = std::move(probe.markers);
  return std::nullopt;
}

std::optional<Job> Client::SeqMarkerCount(const Unit& u, int suffix) {
  core::SequenceSegment* s = Segment(u, suffix);
  if (s && Count(u, 0, 0)) Respond(std::to_string(s->markers.size()));
  return std::nullopt;
}

std::optional<Job> Client::SeqMarkerDelete(const Unit& u, int suffix) {
  core::SequenceSegment* s = Segment(u, suffix);
  // Removes the segment's markers all together; afterwards MARKer1 is again the number that adds
  // one.
  if (s && Count(u, 0, 0)) s->markers.clear();
  return std::nullopt;
}

}  // namespace kv6420::server
