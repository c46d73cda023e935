// kv6420ctl sequence render: what the outputs play, by the core's model of
// the sequencer, from a sequence file or the card's memory.
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/decoder.h"
#include "core/waveform_files.h"
#include "ctl/sequence_file.h"

namespace kv6420::ctl {
namespace {

using kv6420::core::Thousands;

Triggers TriggersOf(const Args& a) {
  const auto text = a.Value("triggers");
  if (!text) return {};
  try {
    return ParseTriggerTimes(*text);
  } catch (const rules::ArgumentError& e) {
    Fail(kBadInput, std::string("render: --triggers: ") + e.what());
  }
}

// The core's refusal of a render it cannot model, as this program's.
void CheckRenderRequest(int64_t samples, const RenderOptions& options) {
  try {
    CheckRender(samples, options);
  } catch (const SequenceError& e) {
    Fail(kBadInput, "render: " + e.problems().front().text);
  }
}

// The events, a run of repeats of one segment as one line ("segment "b"
// repeat 1-100 of 100"): a trigger that came at once between two of them
// folds with them, a wait for one does not.
void PrintEvents(const std::vector<PlayEvent>& events) {
  for (size_t i = 0; i < events.size(); ++i) {
    const PlayEvent& e = events[i];
    std::string text = e.text;
    if (e.kind == PlayEventKind::kRepeat) {
      size_t last = i;
      bool at_once = false;
      for (size_t j = i + 1; j < events.size(); ++j) {
        const bool trigger = events[j].kind == PlayEventKind::kTriggered && events[j].segment == e.segment;
        const size_t k = trigger ? j + 1 : j;
        if (k >= events.size() || events[k].kind != PlayEventKind::kRepeat || events[k].segment != e.segment ||
            events[k].repeat != events[last].repeat + 1)
          break;
        at_once = at_once || trigger;
        last = j = k;
      }
      // The core's "... repeat K of N": the last " of " is the count's.
      const size_t of = text.rfind(" of ");
      if (last > i && of != std::string::npos) {
        text = text.substr(0, of) + "-" + std::to_string(events[last].repeat) + text.substr(of) +
               (at_once ? ", each triggered at once" : "") + " (the last at " + Thousands(events[last].sample) + ")";
        i = last;
      }
    }
    std::printf("  %12s  %s\n", Thousands(e.sample).c_str(), Printable(text).c_str());
  }
}

// The render's file outputs, made whole before either is written.
struct RenderFiles {
  std::optional<std::string> out;  // one channel: OUT
  WaveformFileKind kind = WaveformFileKind::kCsv;
  int64_t rate = 0;
  std::optional<std::string> table;  // --csv: every output of the card
};

// All eight columns cost about 130 bytes a sample: the table stays within memory.
constexpr int64_t kMaxTableSamples = int64_t{1} << 22;

}  // namespace

// What each output plays, from a sequence file or the card's memory: one
// channel to a waveform file that load reads back, and/or (--csv) every
// output of the channel's card as one table, the events and marker changes
// on stdout, and the assumption they rest on. The run mode is --external,
// or for the card's memory the trigger source this run set.
Step SeqRender(const Args& a) {
  const bool from_card = a.Has("card");
  RenderFiles files;
  files.table = a.Value("csv");
  const size_t inputs = from_card ? 0 : 1;
  if (a.Count() < inputs || a.Count() > inputs + 1)
    Fail(kBadInput, from_card ? "sequence render: --card takes only OUT" : "sequence render: FILE and OUT, or --card and OUT");
  if (a.Count() == inputs && !files.table) Fail(kBadInput, "sequence render: no output: give OUT, --csv ALL.csv or both");
  if (a.Count() > inputs) files.out = a.At(a.Count() - 1);
  if (!a.Value("samples")) Fail(kBadInput, "sequence render: --samples is required");
  if (files.out && !a.Value("channel")) Fail(kBadInput, "sequence render: --channel is required with OUT");
  const int64_t samples = Number(*a.Value("samples"), 1, kMaxRenderSamples, "samples");
  if (files.table && WaveformFileKindOf(*files.table) != WaveformFileKind::kCsv)
    Fail(kBadInput, "sequence render: --csv takes a .csv file, not '" + *files.table + "'");
  if (files.table && samples > kMaxTableSamples)
    Fail(kBadInput, "sequence render: --csv takes at most " + Thousands(kMaxTableSamples) +
                        " samples (eight columns); OUT takes one channel of more");
  // A file's channels reach 8 x 4: channel c is that of card (c + 7) / 8.
  // From the cards' memory: a card's channels, or with --cards the group's.
  const bool group = a.group_cards() != 0;
  const int channel = a.Value("channel") ? static_cast<int>(RuleNumber(
                                               *a.Value("channel"),
                                               from_card && !group ? rules::kChannel : rules::kGroupChannel, "channel"))
                                         : 1;
  const int card = (channel - 1) / kv6420::core::kSequenceChannels;  // 0-based, in the file's group
  if (files.out) {
    files.kind = WaveformFileKindOf(*files.out);
    if (files.kind == WaveformFileKind::kText)
      Fail(kBadInput, "sequence render: OUT is a .csv or .wav file, not '" + *files.out + "'");
  }
  if (a.Value("rate") && (!files.out || files.kind != WaveformFileKind::kWav))
    Fail(kBadInput, "sequence render: --rate is for WAV files");
  std::shared_ptr<const Checked> checked = from_card ? nullptr : CheckFile(a.At(0), card + 1, true);
  files.rate = static_cast<int64_t>(rules::Clocks()[0].value);
  if (checked && checked->resolved().clock) files.rate = *checked->resolved().clock;
  if (a.Value("rate")) files.rate = Number(*a.Value("rate"), 1, 0x7FFFFFFF, "rate");
  const Triggers triggers = TriggersOf(a);
  const bool external = a.Has("external");
  // The card's mode is known only when the step runs.
  if (!from_card || external) CheckRenderRequest(samples, {external, triggers});
  return [checked, samples, channel, card, files, triggers, external, group](Context& c) {
    Rendering r;
    if (checked) {
      r = RenderSequence(checked->shares[static_cast<size_t>(card)], samples, {external, triggers});
    } else {
      // The channel's card: the group's card (c + 7) / 8 with --cards.
      int32_t slot = 0;
      if (group) {
        const std::vector<int32_t>& cards = c.cards();
        if (static_cast<size_t>(card) >= cards.size())
          Fail(kBadInput, "render: channel " + std::to_string(channel) + " plays on card " + std::to_string(card + 1) +
                              " of the group, which has " + std::to_string(cards.size()));
        slot = cards[static_cast<size_t>(card)];
      } else {
        slot = c.slot();
      }
      const RenderOptions options = external ? RenderOptions{true, triggers}
                                             : CardRenderOptions(c.session.Settings(slot), triggers);
      CheckRenderRequest(samples, options);
      const MemoryImage image = c.session.ReadImage(slot, 0, rules::MemoryWords(), Shown("reading memory"));
      // Memory without a program would render as silence with no event.
      const Program program = Decode(image);
      for (const Finding& f : program.findings)
        if (f.kind == FindingKind::kNoProgram) Fail(kVerifyFailed, "render: " + f.text + "; nothing written");
      try {
        r = RenderImage(image, samples, options);
      } catch (const SequenceError& e) {
        PrintProblems(e.problems(), "card: ");
        Fail(kVerifyFailed, "render: the card's memory holds no program; nothing written");
      }
    }
    constexpr int kOutputs = kv6420::core::kSequenceChannels;
    std::string one, table;
    if (files.out) {
      const std::vector<uint16_t>& codes = r.channels[static_cast<size_t>((channel - 1) % kOutputs)];
      one = files.kind == WaveformFileKind::kWav ? WavBytes(codes, static_cast<uint32_t>(files.rate))
                                                 : CsvBytes(codes, "channel " + std::to_string(channel));
      if (one.empty()) Fail(kBadInput, "render: " + *files.out + ": libsndfile cannot make the WAV file");
    }
    if (files.table) {
      // Channels as the file (or the group) numbers them: card k's are 8(k - 1) + 1 to 8k.
      std::string header = "sample";
      std::vector<std::span<const uint16_t>> columns;
      for (int o = 0; o < kOutputs; ++o) {
        header += ",channel " + std::to_string(card * kOutputs + o + 1);
        columns.emplace_back(r.channels[static_cast<size_t>(o)]);
      }
      table = CsvTableBytes(columns, header, true);
    }
    if (files.out) Save(*files.out, QByteArray::fromRawData(one.data(), static_cast<qsizetype>(one.size())));
    if (files.table) Save(*files.table, QByteArray::fromRawData(table.data(), static_cast<qsizetype>(table.size())));
    std::printf("Events (first %s output samples):\n", Thousands(r.samples).c_str());
    PrintEvents(r.events);
    std::printf("\nMarkers (where they change; first/second):\n");
    int last = -1;
    for (size_t i = 0; i < r.markers.size(); ++i) {
      if (r.markers[i] == last) continue;
      last = r.markers[i];
      std::printf("  %12s  %X/%X\n", Thousands(static_cast<int64_t>(i)).c_str(), last >> 4, last & 15);
    }
    std::printf("\nNote: %s\n", r.assumptions.c_str());
    std::fflush(stdout);
    if (files.out)
      std::fprintf(stderr, "%s samples of channel %d to %s\n", Thousands(r.samples).c_str(), channel, files.out->c_str());
    if (files.table)
      std::fprintf(stderr, "%s samples of channels %d to %d to %s\n", Thousands(r.samples).c_str(), card * kOutputs + 1,
                   (card + 1) * kOutputs, files.table->c_str());
    return kOk;
  };
}

}  // namespace kv6420::ctl
