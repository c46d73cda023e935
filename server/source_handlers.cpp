// The card's output: sample clock, run and stop, trigger, markers,
// attenuators, and the samples a channel plays (SOURce, OUTPut, TRIGger,
// MARKer, *TRG).
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "core/card_rules.h"
#include "core/single_segment.h"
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

// A sample clock in hertz: a number with an optional frequency suffix, or
// MINimum, MAXimum, DEFault.
struct Hertz {
  // Counts only when error is unset; refusals leave it 0.
  int64_t hz = 0;
  Error error;
};
// Turns the parameter into whole hertz in steps: a word is looked up in the clock table, while a
// number is scaled by its suffix, tested for a fraction, then put to CheckClockRequest. The first
// refusal comes back in error and the caller reports it.
Hertz ClockValue(const Param& p) {
  const auto clocks = rules::Clocks();
  auto below = [](const rules::Named& a, const rules::Named& b) { return a.value < b.value; };
  if (p.kind == ParamKind::kCharacter) {
    if (scpi::IsWord(p, "MINimum")) return {std::min_element(clocks.begin(), clocks.end(), below)->value, {}};
    if (scpi::IsWord(p, "MAXimum")) return {std::max_element(clocks.begin(), clocks.end(), below)->value, {}};
    // The default is the table's first entry, so reordering the table changes it; MINimum and
    // MAXimum search by value and do not depend on order.
    if (scpi::IsWord(p, "DEFault")) return {clocks.front().value, {}};
    return {0, {scpi::kInvalidCharacterData, "sample clock: " + std::string(p.text)}};
  }
  const std::optional<double> v = scpi::NumberValue(p);
  if (!v) return {0, {scpi::kDataTypeError, "sample clock: a number in Hz is expected"}};
  double scale = 1;
  // Wrapped as a character parameter so that IsWord can match the suffix like any other word.
  const Param unit{ParamKind::kCharacter, p.suffix, {}};
  if (p.suffix.empty() || scpi::IsWord(unit, "HZ")) scale = 1;
  else if (scpi::IsWord(unit, "KHZ")) scale = 1e3;
  else if (scpi::IsWord(unit, "MHZ") || scpi::IsWord(unit, "MAHZ")) scale = 1e6;
  else if (scpi::IsWord(unit, "GHZ")) scale = 1e9;
  else return {0, {scpi::kInvalidSuffix, "sample clock: " + std::string(p.suffix)}};
  // A unit's scale may leave a trace of rounding (0.0375 GHZ); a fraction
  // of a hertz beyond that is refused, as kv6420ctl and Python refuse it.
  const double exact = *v * scale;
  // 100.5 HZ lies 0.5 from the nearest whole number and is refused; 37.5 MHZ gives 37500000 and
  // passes.
  if (std::abs(exact - std::nearbyint(exact)) > 1e-6)
    return {0, {scpi::kIllegalParameterValue, "sample clock " + std::string(p.text) + std::string(p.suffix) +
                                                  " is not a whole number of Hz"}};
  // Converting a double beyond the range of int64_t is undefined, so it is clamped first: 1e30
  // becomes 1e12 and -5 becomes -1, and the check below judges the result.
  const int64_t hz = static_cast<int64_t>(std::clamp(std::nearbyint(exact), -1.0, 1e12));
  std::vector<Error> refused = Caught([&] { rules::CheckClockRequest(hz); });
  if (!refused.empty()) return {0, std::move(refused.front())};
  return {hz, {}};
}

}  // namespace

// *TRG and TRIGger[:IMMediate] alike.
std::optional<Job> Client::Trigger(const Unit& u, int /*suffix*/) {
  // ChangesCard comes last before a job is made, here and in the other handlers, so a malformed
  // command or a query never gets that far.
  if (!Count(u, 0, 0) || !ChangesCard()) return std::nullopt;
  // The job runs later on the card worker, so it holds copies of the slot and group instead of
  // reaching back into the client.
  return Job([slot = slot_, group = coupled_](core::Session& s) {
    if (group.empty()) s.SoftTrigger(slot);
    else s.SoftTriggerGroup(group);
    return Reply{};
  });
}

std::optional<Job> Client::Frequency(const Unit& u, int suffix) {
  // The channel is checked but its number is not used: the clock is set for the whole card.
  if (!Channel(u, suffix, rules::kChannel)) return std::nullopt;
  if (u.query) {
    // Queries are answered at once from the session's settings, without a job; for coupled cards
    // slot_ speaks for the group.
    if (Count(u, 0, 0)) Respond(std::to_string(instrument_.session().Settings(slot_).clock));
    return std::nullopt;
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  const Hertz f = ClockValue(u.params[0]);
  if (f.error) {
    Fail(f.error.code, f.error.detail);
    return std::nullopt;
  }
  if (!ChangesCard()) return std::nullopt;
  // Narrowing to 32 bits relies on ClockValue having refused what does not fit a clock.
  return Job([slot = slot_, group = coupled_, hz = static_cast<uint32_t>(f.hz)](core::Session& s) {
    if (group.empty()) s.SetClock(slot, hz);
    else s.SetGroupClock(group, hz);
    return Reply{};
  });
}

std::optional<Job> Client::Output(const Unit& u, int /*suffix*/) {
  if (u.query) {
    if (!Count(u, 0, 0)) return std::nullopt;
    // Coupled: on while every card of the group runs.
    bool running = true;
    // An uncoupled card is treated as a group of one. One stopped card makes the answer 0, and the
    // cards after it are not asked.
    for (int32_t c : coupled_.empty() ? std::vector<int32_t>{slot_} : coupled_)
      running = running && instrument_.session().Running(c);
    Respond(running ? "1" : "0");
    return std::nullopt;
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  const std::optional<bool> on = Boolean(u, 0);
  if (!on || !ChangesCard()) return std::nullopt;
  return Job([slot = slot_, group = coupled_, on = *on](core::Session& s) {
    if (group.empty()) {
      // The trigger source is read inside the job, so it is the setting in force when the card
      // starts, not when the command was parsed.
      if (on) s.Run(slot, s.Settings(slot).external_trigger);
      else s.Stop(slot);
    } else {
      // The group starts in the trigger source of its first card (TRIGger:SOURce sets all of them).
      if (on) s.RunGroup(group, s.Settings(group.front()).external_trigger);
      else s.StopGroup(group);
    }
    return Reply{};
  });
}

std::optional<Job> Client::TrigSource(const Unit& u, int /*suffix*/) {
  if (u.query) {
    if (Count(u, 0, 0)) Respond(instrument_.session().Settings(slot_).external_trigger ? "EXT" : "BUS");
    return std::nullopt;
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  const Param& p = u.params[0];
  const bool external = scpi::IsWord(p, "EXTernal");
  if (!external && !scpi::IsWord(p, "BUS")) {
    Fail(scpi::kIllegalParameterValue, "trigger source: BUS or EXTernal");
    return std::nullopt;
  }
  if (!ChangesCard()) return std::nullopt;
  return Job([slot = slot_, group = coupled_, external](core::Session& s) {
    if (group.empty()) {
      // Running output restarts in the new mode at once.
      s.SetTriggerSource(slot, external);
      return Reply{};
    }
    // A running group restarts together in the new mode.
    bool running = false;
    // One running card is enough: in a group of two with one running, both are stopped and both
    // are started again below.
    for (int32_t c : group) running = running || s.Running(c);
    // The stop must come before the changes, since setting the source of a running card restarts
    // it alone and the group would no longer start together.
    if (running) s.StopGroup(group);
    for (int32_t c : group) s.SetTriggerSource(c, external);
    // A group that was stopped stays stopped and only takes the new source.
    if (running) s.RunGroup(group, external);
    return Reply{};
  });
}

std::optional<Job> Client::Marker(const Unit& u, int /*suffix*/) {
  if (u.query) {
    if (Count(u, 0, 0)) Respond(instrument_.session().Settings(slot_).markers ? "1" : "0");
    return std::nullopt;
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  const std::optional<bool> on = Boolean(u, 0);
  if (!on || !ChangesCard()) return std::nullopt;
  // Acts on slot_ alone, even when cards are coupled.
  return Job([slot = slot_, on = *on](core::Session& s) {
    s.SetDownloadMarkers(slot, on);
    return Reply{};
  });
}

std::optional<Job> Client::Attenuation(const Unit& u, int suffix) {
  // Channels count from 1 and 0 means refused, so channel 2 is index 1 in the settings and mask 1u
  // << 1 = 2 in the job.
  const int channel = Channel(u, suffix, rules::kAttenuatorChannel);
  if (!channel) return std::nullopt;
  if (u.query) {
    if (!Count(u, 0, 0)) return std::nullopt;
    const int level = instrument_.session().Settings(slot_).attenuator[static_cast<size_t>(channel - 1)];
    // A negative stored level stands for no usable value and is answered as kNotANumber.
    Respond(level < 0 ? kNotANumber : std::to_string(level));
    return std::nullopt;
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  // Only the 32-bit range is checked here; the level goes to the session as given.
  const std::optional<int64_t> level = Integer(u, 0, INT32_MIN, INT32_MAX, "attenuation");
  if (!level || !ChangesCard()) return std::nullopt;
  return Job([slot = slot_, channel, level = *level](core::Session& s) {
    s.SetAttenuation(slot, 1u << (channel - 1), level);
    return Reply{};
  });
}

// Reads the parameters from index first onward as samples, either one block or a list of numbers,
// never a mix. The caller must make sure that parameter first exists; DataDac does so by asking
// Count for at least one.
std::optional<WordBuffer> Client::SampleWords(const Unit& u, size_t first) {
  if (u.params[first].kind == ParamKind::kBlock) {
    if (u.params.size() > first + 1) {
      Fail(scpi::kParameterNotAllowed, "samples: one block, or a list of numbers");
      return std::nullopt;
    }
    const std::string_view bytes = u.params[first].text;
    if (!WholeWords(bytes)) return std::nullopt;
    return Words(bytes, message_);
  }
  // Sized once from the parameter count: 5 parameters with first = 1 give 4 samples, and parameter
  // i lands at i - first.
  WordBuffer samples(u.params.size() - first);
  for (size_t i = first; i < u.params.size(); ++i) {
    if (u.params[i].kind == ParamKind::kBlock) {
      Fail(scpi::kDataTypeError, "samples: one block, or a list of numbers");
      return std::nullopt;
    }
    // The limit here is only what a 16-bit word holds.
    const std::optional<int64_t> v = Integer(u, i, 0, 0xFFFF, "sample");
    if (!v) return std::nullopt;
    samples.writable()[i - first] = static_cast<uint16_t>(*v);
  }
  return samples;
}

std::optional<Job> Client::DataDac(const Unit& u, int suffix) {
  const int channel = Channel(u, suffix, rules::kChannel);
  if (!channel || !Count(u, 1, SIZE_MAX)) return std::nullopt;
  // A list too long is refused before its numbers are read.
  const int64_t listed = u.params[0].kind == ParamKind::kBlock ? 0 : static_cast<int64_t>(u.params.size());
  // A block counts as 0 and skips this test, its length being unknown until it is read. Only an
  // excess is tested here; other lengths wait for the check below.
  if (listed > rules::kSegmentSamples.max && !Holds([&] { rules::kSegmentSamples.Check(listed); }))
    return std::nullopt;
  const std::optional<WordBuffer> samples = SampleWords(u, 0);
  if (!samples) return std::nullopt;
  // Now the real sample count is known, so this covers blocks and lists alike.
  if (!Holds([&] { rules::kSegmentSamples.Check(static_cast<int64_t>(samples->size())); })) return std::nullopt;
  if (!ChangesCard()) return std::nullopt;
  // The session checks the samples (0 to 4095) before it writes any, on
  // the card worker: the network thread only receives them.
  return Job([slot = slot_, channel, samples = *samples](core::Session& s) {
    // The channel becomes a one-bit mask: channel 1 gives 1, channel 2 gives 2.
    s.LoadSamples(s.TargetFor(slot, 1u << (channel - 1)), samples.data(), samples.size());
    return Reply{};
  });
}

std::optional<Job> Client::FuncSine(const Unit& u, int suffix) {
  const int channel = Channel(u, suffix, rules::kChannel);
  if (!channel || !Count(u, 2, 3)) return std::nullopt;
  // Divisor and length are only held to 32 bits here; request.Check below applies the rules for a
  // sine.
  const std::optional<int64_t> divisor = Integer(u, 0, INT32_MIN, INT32_MAX, "divisor");
  if (!divisor) return std::nullopt;
  const std::optional<int64_t> length = Integer(u, 1, INT32_MIN, INT32_MAX, "length");
  if (!length) return std::nullopt;
  // Count allowed two or three parameters, so a third one can only be the SKEW word, and any other
  // word is refused.
  const bool skew = u.params.size() == 3;
  if (skew && !scpi::IsWord(u.params[2], "SKEW")) {
    Fail(scpi::kIllegalParameterValue, "third parameter: SKEW");
    return std::nullopt;
  }
  const core::MakeSineRequest request{*divisor, *length, skew};
  // The request is checked before a job exists, so a bad one never occupies the card worker.
  if (!Holds([&] { request.Check(); }) || !ChangesCard()) return std::nullopt;
  return Job([slot = slot_, channel, request](core::Session& s) {
    s.MakeSine(s.TargetFor(slot, 1u << (channel - 1)), request);
    return Reply{};
  });
}

}  // namespace kv6420::server
