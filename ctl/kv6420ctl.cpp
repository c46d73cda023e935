// kv6420ctl: the KV6420 from scripts, test racks and CI, on the card session
// the tester uses. Data goes to stdout, messages to stderr; the exit status
// says what happened (see the usage text, made from the command table).
#include <unistd.h>

#include <QCoreApplication>
#include <QtEndian>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/call_progress.h"
#include "core/conversion.h"
#include "core/decoder.h"
#include "core/files.h"
#include "core/listings.h"
#include "core/session.h"
#include "core/single_segment.h"
#include "core/version.h"
#include "core/waveform.h"
#include "ctl/ctl_frame.h"
#include "ctl/sequence_commands.h"
#include "kv6420.h"

namespace {

using namespace kv6420::core;
using namespace kv6420::ctl;

// Each string gets its own newline, so callers pass rows without one. The byte array made by
// toLocal8Bit is a temporary that lives until printf returns, which is what keeps the constData
// pointer valid for the call.
void Print(const QStringList& lines) {
  for (const QString& l : lines) std::printf("%s\n", l.toLocal8Bit().constData());
}

// --channel, the table's default channel when none is named.
int64_t Channel(const Args& a, const rules::Range& rule = rules::kChannel) {
  // The range is the caller's: To and Export judge the channel by kChannel, Atten by
  // kAttenuatorChannel. A number outside it throws ArgumentError while the steps are prepared; the
  // default is returned without a check.
  const auto c = a.Value("channel");
  return c ? Ruled(*c, rule) : rules::kDefaultChannel;
}

// Where a waveform goes, but for the card, which is opened when the step runs.
// The first data row is marked unless --no-marker says otherwise: the one
// default every front end takes (rules::kMarkFirstDataRow).
Target To(const Args& a) {
  // The two flags are separate entries in the option map, so neither overrides the other by its
  // order on the line, and the conflict has to be refused here.
  if (a.Has("marker") && a.Has("no-marker")) Fail(kBadInput, "--marker and --no-marker: give one of them");
  const bool marker = a.Has("marker") || (!a.Has("no-marker") && rules::kMarkFirstDataRow);
  // Slot 0 is a placeholder: the step must set `to.slot` from c.slot() before it uses the target.
  // The channel number counts from 1 and becomes a one-bit mask, so channel 1 gives mask 1 and
  // channel 4 gives 1u << 3, mask 8.
  return {0, 1u << (Channel(a) - 1), a.Has("trigger"), marker};
}

// ---- steps

Step List(const Args&) {
  return [](Context& c) {
    const std::vector<CardInfo> cards = c.session.ListCards(c.id);
    // Tested before the empty list, because a missing driver is to exit with 4 and its reason,
    // while a reachable driver with no matching card exits with 3.
    if (c.session.CountCards() == KV6420_STATUS_NO_DRIVER) Fail(kOpenFailed, NoDriver() + SimHint());
    if (cards.empty()) Fail(kNoCard, "no card with identifier " + Hex8(c.id).toStdString() + SimHint());
    for (const CardInfo& card : cards) {
      // This status also differs from KV6420_STATUS_OK, so it has to be tested before the general
      // failure below, which would otherwise report the slot as a card that cannot be opened.
      // Either row is information for the user and does not change the exit status: a list with
      // unusable cards still returns kOk.
      if (card.open_status == KV6420_STATUS_SLOT_ABOVE_COUNT)
        std::printf("%d  %04X:%04X  (slots 1 to 4 only)\n", card.slot, card.vendor, card.device);
      else if (card.open_status != KV6420_STATUS_OK)
        std::printf("%d  %04X:%04X  cannot be opened: %s\n", card.slot, card.vendor, card.device, card.reason.c_str());
      else
        std::printf("%d  %04X:%04X  serial %d\n", card.slot, card.vendor, card.device, card.serial);
    }
    return kOk;
  };
}

Step Regs(const Args& a) {
  const std::string which = a.At(0);
  // The word is checked while preparing, so a misspelt one stops the whole run before an earlier
  // step touches the card. The step relies on this: once eeprom is handled, whatever is not config
  // is read as local.
  if (which != "eeprom" && which != "config" && which != "local")
    Fail(kBadInput, "regs: config, local or eeprom, not '" + which + "'");
  return [which](Context& c) {
    if (which == "eeprom") {
      Print(Session::EepromListingRows(c.session.ReadEeprom(c.slot(), Shown("reading EEPROM"))));
      return kOk;
    }
    // The slot is fetched once, which also opens the card, before either register set is read.
    const int32_t slot = c.slot();
    for (const RegisterValue& r : which == "config" ? c.session.ConfigRegisters(slot) : c.session.LocalRegisters(slot))
      Print({ListingRow(r.row, r.value)});
    return kOk;
  };
}

Step EepromSave(const Args& a) {
  const std::string path = a.At(0);
  return [path](Context& c) {
    // The whole EEPROM is read before Save is called, so a read that throws leaves an existing
    // file at `path` as it was.
    const EepromDwords d = c.session.ReadEeprom(c.slot(), Shown("reading EEPROM"));
    Save(path, FileText(Session::EepromListingRows(d)));
    return kOk;
  };
}

// `eeprom write`, and `eeprom restore`: a backup is the card's own EEPROM, so
// its identifier is written without --force.
Step EepromWriteSteps(const Args& a, bool force) {
  // The file is read and parsed here, outside the step, so a malformed file is refused before any
  // step of the run starts. The parsed file is then copied into the step, which does not read the
  // path again; it uses the path for messages and to derive the backup's name.
  const std::string path = a.At(0);
  const StrictEepromFile file = ReadEepromFileStrict(ReadInput(path, kMaxEepromFileBytes));
  if (!file.error.isEmpty()) Fail(kBadInput, path + ": " + file.error.toStdString() + "; nothing written");
  return [path, file, force](Context& c) {
    const int32_t slot = c.slot();
    try {
      // The identifier is compared before WriteEeprom is called, so a file from another card ends
      // the command with exit 2 and neither a backup nor a write has been started. `force` comes
      // from --force for `eeprom write` and is fixed to true for `eeprom restore`.
      c.session.CheckImageIdentifier(slot, file.dwords, force);
    } catch (const IdentifierMismatch& e) {
      Fail(kBadInput, path + ": " + e.what() + " (--force writes it anyway)");
    }
    EepromWrite w;
    try {
      // The backup's path is derived from the input file's path. A FileError out of this call is
      // reported as exit 2 with nothing written; a write that completes but reads back wrong does
      // not throw, and comes back in `w.verified` and `w.mismatches` instead.
      w = c.session.WriteEeprom(slot, file.dwords, EepromBackupPath(path),
                                Shown("writing EEPROM"));
    } catch (const FileError& e) {
      Fail(kBadInput, std::string(e.what()) + "; nothing written");
    }
    std::fprintf(stderr, "backup of the card's EEPROM: %s\n", w.backup_path.c_str());
    // The changed dwords are the command's data and go to stdout as offset, old value, new value.
    // The backup path, the no-change notice and the mismatches go to stderr, so a script can
    // capture the change list alone.
    for (const EepromChange& ch : w.changes)
      std::printf("%02Xh: %s -> %s\n", ch.offset, qPrintable(Hex8(ch.from)), qPrintable(Hex8(ch.to)));
    if (w.changes.empty()) std::fprintf(stderr, "EEPROM already holds the file's values; nothing written\n");
    if (!w.verified) {
      // In a mismatch entry `from` is the value that was written and `to` the value read back, so
      // the two are printed in the opposite order to the change list above.
      for (const EepromChange& m : w.mismatches)
        std::fprintf(stderr, "%02Xh reads %s, written %s\n", m.offset, qPrintable(Hex8(m.to)), qPrintable(Hex8(m.from)));
      // Thrown after the details are printed, and not returned as a status: the exception ends the
      // run, so steps joined after a failed EEPROM write do not start.
      Fail(kVerifyFailed, Session::VerifyFailureText(w));
    }
    return kOk;
  };
}

Step EepromWriteFile(const Args& a) { return EepromWriteSteps(a, a.Has("force")); }
Step EepromRestore(const Args& a) { return EepromWriteSteps(a, true); }

// Where a refused file's option is, in kv6420ctl's words.
std::string Refused(const PlayableFile& f) {
  // The reader's reason stays as it is, and the option that caused the refusal or can lift it is
  // added here. A refusal of another kind has no such option and passes through unchanged.
  switch (f.refusal) {
    case FileRefusal::kForceable: return f.why + " (--force loads it anyway)";
    case FileRefusal::kNotAtEnd: return f.why + " (--strict)";
    case FileRefusal::kChannelNamed: return f.why + "; --channel is for one-channel files";
    default: return f.why;
  }
}

// The file is read whole and judged while the steps are prepared: a refused
// file writes nothing, and no step before it runs.
Step Load(const Args& a) {
  const std::string path = a.At(0);
  const bool text = WaveformFileKindOf(path) == WaveformFileKind::kText;
  // The kind comes from the path alone, so an option that does not fit it is refused before the
  // file is opened. --raw belongs to WAV and CSV files, --strict to text files.
  if (text && a.Has("raw"))
    Fail(kBadInput, "load: --raw is for WAV and CSV files; a text file's values are always kept");
  if (!text && a.Has("strict"))
    Fail(kBadInput, "load: --strict is for text files; a WAV or CSV file is always read whole");
  // Held through a shared pointer because a Step is a std::function and may be copied: the copies
  // then share one set of samples and do not duplicate them.
  auto file = std::make_shared<PlayableFile>();
  try {
    *file = ReadPlayableFile(path, {a.Has("raw") ? SampleScaling::kRaw : SampleScaling::kFullScale, a.Has("strict"),
                                    a.Has("force"), a.Has("channel")});
  } catch (const FileError& e) {
    Fail(kBadInput, e.what());
  }
  // A file that can be read but is not accepted does not throw; it comes back with ok() false and
  // a reason. Both cases end in exit 2 during preparation.
  if (!file->ok()) Fail(kBadInput, Refused(*file));
  // To(a) runs as the capture is made, so a bad --channel or a marker conflict is still found
  // during preparation. The lambda is mutable because the slot is filled into its own copy of the
  // target when it runs.
  return [to = To(a), file, verify = a.Has("verify"), clean = a.Has("clean")](Context& c) mutable {
    to.slot = c.slot();
    const auto n = static_cast<int32_t>(file->frames());
    // `data` is set for files with channels of samples and unset for text files. The former have
    // their warnings printed before the download; a text file's follow the summary of what was
    // read, further down.
    if (file->data)
      for (const std::string& w : file->warnings) std::fprintf(stderr, "%s: %s\n", Printable(file->path).c_str(), w.c_str());
    // The cleaning step comes before the download and is given the frame count, which is already
    // known because the file was read during preparation.
    if (clean) CleanFirst(c, n);
    c.session.LoadPlayableFile(to, *file);
    if (file->data) {
      std::fprintf(stderr, "%d frames of %d channel%s downloaded\n", n, file->channels(),
                   file->channels() == 1 ? "" : "s");
    } else {
      std::fprintf(stderr, "%s\n%d values downloaded\n", Printable(file->read).c_str(), n);
      for (const std::string& w : file->warnings) std::fprintf(stderr, "%s\n", w.c_str());
    }
    // --verify: each lane's words (a WAV or CSV file's channels each have
    // their own samples), then the segment's whole area through the decoder.
    if (verify) VerifySingleSegmentDownload(c, to, n, file->Lanes(to));
    return kOk;
  };
}

Step Sine(const Args& a) {
  if (!a.Value("divisor") || !a.Value("length")) Fail(kBadInput, "sine: --divisor and --length are required");
  // A named std::string supplies the terminated text that Number expects, and it has to outlive
  // the call that takes its c_str pointer.
  const std::string length_key(rules::kMakeSamples.key);
  // Number is given deliberately wide limits here, so that it refuses text that is no number while
  // request.Check() judges the values and gives the rules' own reason. The length may even parse
  // as any value up to INT64_MAX / 2 before it is judged.
  const MakeSineRequest request{Number(*a.Value("divisor"), 0, INT32_MAX, "divisor"),
                                Number(*a.Value("length"), INT64_MIN / 2, INT64_MAX / 2, length_key.c_str()),
                                a.Has("skew")};
  request.Check();
  return [to = To(a), request, verify = a.Has("verify"), clean = a.Has("clean")](Context& c) mutable {
    to.slot = c.slot();
    // Before the sine is made, the request's own sample count is the one at hand. The count
    // MakeSine returns is used for the verification afterwards.
    if (clean) CleanFirst(c, request.samples());
    const int32_t n = c.session.MakeSine(to, request);
    // The expected words are taken from the session's SampleBuffer, so this has to follow MakeSine
    // with nothing in between that could refill the buffer. One entry serves the target's whole
    // channel mask.
    if (verify) VerifySingleSegmentDownload(c, to, n, {{to.channels, c.session.SampleBuffer.data()}});
    return kOk;
  };
}

Step RunOutput(const Args& a) {
  return [external = a.Has("external")](Context& c) {
    if (!c.grouped()) {
      c.session.Run(c.slot(), external);
      return kOk;
    }
    // cards() opens every card of the group before it returns. A card that is missing or cannot be
    // opened therefore fails the command before RunGroup has started any of the others.
    const std::vector<int32_t>& cards = c.cards();
    c.session.RunGroup(cards, external);
    // Said once every card is started: a script may then fire the trigger.
    std::printf(external ? "cards %s armed: waiting for the external trigger\n" : "cards %s running\n",
                CardList(cards).c_str());
    return kOk;
  };
}

Step StopOutput(const Args&) {
  return [](Context& c) {
    // A group goes to the session in one call and not card by card, so that the session can act on
    // all of them together; cards() has opened every one by then.
    if (c.grouped()) c.session.StopGroup(c.cards());
    else c.session.Stop(c.slot());
    return kOk;
  };
}

Step Trigger(const Args&) {
  return [](Context& c) {
    // cards() has opened the whole group before the trigger is sent, so a card that fails to open
    // cannot leave part of the group triggered.
    if (c.grouped()) c.session.SoftTriggerGroup(c.cards());
    else c.session.SoftTrigger(c.slot());
    return kOk;
  };
}

Step Clock(const Args& a) {
  // The upper limit is the largest 32-bit value; which rates the card really has is decided by
  // CheckClockRequest on the next line. An unknown rate is thus refused before an earlier step has
  // stopped or changed anything.
  const int64_t hz = Number(a.At(0), 0, 0xFFFFFFFFll, "clock");
  rules::CheckClockRequest(hz);
  return [hz](Context& c) {
    if (c.grouped()) c.session.SetGroupClock(c.cards(), hz);
    else c.session.SetClock(c.slot(), hz);
    return kOk;
  };
}

Step Atten(const Args& a) {
  const int64_t level = Ruled(a.At(0), rules::kAttenuatorLevel);
  // The attenuator's own channel range applies here, not the waveform one. The number becomes a
  // mask as in To: channel 2 gives 1u << 1, mask 2.
  const uint32_t channels = 1u << (Channel(a, rules::kAttenuatorChannel) - 1);
  return [level, channels](Context& c) {
    c.session.SetAttenuation(c.slot(), channels, level);
    return kOk;
  };
}

Step Memtest(const Args& a) {
  const int64_t times = a.Value("times") ? Ruled(*a.Value("times"), rules::kTestRuns) : 1;
  // The name is checked during preparation, default or not, so a misspelt test does not surface
  // after long earlier steps.
  const std::string test = a.Value("test").value_or(std::string(rules::kMemoryTest));
  rules::CheckTest(test);
  return [times, test](Context& c) {
    // One library call a run: the ticker shows how far it has got meanwhile.
    const int64_t errors = WatchCallProgress(c.session, Shown(test.c_str()), [&](const Progress& shown) {
      return c.session.RunTest(c.slot(), test, times, shown);
    });
    std::printf("Memory Errors = %lld\n", static_cast<long long>(errors));
    // Mismatches are returned as a status and not thrown, so the steps joined after the test still
    // run. In `memtest then stop` the output is stopped and the process still exits with 1.
    return errors > 0 ? kTestErrors : kOk;
  };
}

Step Peek(const Args& a) {
  const int64_t addr = Ruled(a.At(0), rules::kMemoryWord);
  // Capping the count at INT64_MAX / 2 keeps `addr + count` from overflowing, since Ruled holds
  // the address to the same limit. CheckSpan then judges the span against the card's memory.
  const int64_t count = a.Count() > 1 ? Number(a.At(1), 1, INT64_MAX / 2, "count") : 1;
  rules::CheckSpan(addr, count);
  return [addr, count](Context& c) {
    const std::vector<uint16_t> words = c.session.ReadWords(c.slot(), addr, count);
    for (size_t i = 0; i < words.size(); ++i)
      std::printf("%06llX %s\n", static_cast<long long>(addr + static_cast<int64_t>(i)), qPrintable(Hex4(words[i])));
    return kOk;
  };
}

Step Poke(const Args& a) {
  const int64_t addr = Ruled(a.At(0), rules::kMemoryWord);
  // The range is exactly that of an unsigned 16-bit word, so the cast in the step cannot drop
  // bits: 65535 is written as FFFF and 65536 is refused here.
  const int64_t value = Number(a.At(1), 0, 65535, "value");
  return [addr, value](Context& c) {
    c.session.WriteWord(c.slot(), addr, static_cast<uint16_t>(value));
    return kOk;
  };
}

Step Dump(const Args& a) {
  // A row count given by the user is judged by kDumpRows; without the option the default is taken
  // directly.
  const int64_t rows = a.Value("rows") ? Ruled(*a.Value("rows"), rules::kDumpRows) : rules::kDisplayRows;
  return [rows](Context& c) {
    Print(c.session.MemoryDump(c.slot(), rows));
    return kOk;
  };
}

// ---- the program in memory

const int64_t kMemoryWords = rules::MemoryWords();

using kv6420::core::Thousands;

// The image is kept beside the decoded program because Export finds a segment in the program and
// then takes that segment's samples from the image.
struct Decoded {
  MemoryImage image;
  Program program;
};

// `to` is exclusive: from 0 to 16 reads words 0 to 15. The card is opened by c.slot() when this is
// first called for it.
Decoded DecodeCard(Context& c, int64_t from, int64_t to) {
  Decoded d;
  d.image = c.session.ReadImage(c.slot(), from, to, Shown("reading memory"));
  d.program = Decode(d.image);
  return d;
}

void PrintProgram(const Program& p) {
  std::printf("Words %s to %s: end fields %lld, segments %zu\n", Thousands(p.first).c_str(), Thousands(p.end - 1).c_str(),
              static_cast<long long>(p.command_rows), p.segments.size());
  std::printf("\nPlay order (%s):\n", "assumed; see the note at the end");
  std::printf("  %-4s %11s %11s %10s %-10s %6s  %s\n", "seg", "start", "data", "samples", "kind", "repeat", "next");
  // play_order holds indexes into `segments`, so this table follows the order of playing, while
  // the stretch table further down follows the order in which the stretches are stored.
  for (int k : p.play_order) {
    const Segment& g = p.segments[static_cast<size_t>(k)];
    // `leaving` is an index into `stretches`, negative when the segment has none. Without such a
    // stretch, or when it has no end fields, repeat and next keep their dashes.
    const Stretch* leave = g.leaving >= 0 ? &p.stretches[static_cast<size_t>(g.leaving)] : nullptr;
    std::string next = "-", repeat = "-";
    if (leave != nullptr && leave->has_end) {
      repeat = std::to_string(leave->fields.repeat);
      next = "block " + Thousands(leave->fields.next_block);
      // The block number is printed in any case; the segment is added when the decoder matched the
      // target to one. A negative next_segment means no segment can be named.
      if (g.next_segment >= 0) next += " (segment " + std::to_string(SegmentNumber(g.next_segment)) + ")";
    }
    std::printf("  %-4d %11s %11s %10lld %-10s %6s  %s\n", SegmentNumber(g.index), Thousands(g.start).c_str(),
                Thousands(g.data_start).c_str(), static_cast<long long>(g.samples_per_channel()),
                g.triggered ? "triggered" : "looping", repeat.c_str(), next.c_str());
  }
  // A negative value means that play order does not come back to a listed segment, so the line is
  // left out.
  if (p.returns_to >= 0) std::printf("  then segment %d again\n", SegmentNumber(p.returns_to));

  std::printf("\nStretches:\n  %11s %11s %-9s %4s %4s %9s %9s %6s  %s\n", "start", "last", "kind", "seg", "end", "next",
              "loop", "repeat", "markers");
  for (const Stretch& s : p.stretches) {
    // The dashes sit at the right edges of the columns that the format below produces: widths 4,
    // 9, 9 and 6 with single spaces make 31 characters. A change to that format needs the same
    // change here, or rows without an end shift the markers column.
    std::string fields = "   -         -         -      -";
    if (s.has_end) {
      char f[64];
      std::snprintf(f, sizeof f, "%4s %9u %9u %6u", EndCodeName(s.fields.end_code), s.fields.next_block,
                    s.fields.loop_block, s.fields.repeat);
      fields = f;
    }
    std::string markers;
    for (const RowMarkers& m : s.markers) {
      // The length is tested before an entry is added, so the text may pass 40 characters by one
      // entry. At 38 characters another marker still goes in; the next one is then replaced by the
      // dots and the rest are skipped.
      if (markers.size() > 40) {
        markers += " ...";
        break;
      }
      char t[48];
      std::snprintf(t, sizeof t, "%s%s:%X/%X", markers.empty() ? "" : " ", Thousands(m.row).c_str(), m.first, m.second);
      markers += t;
    }
    // `end` is the word after the stretch, while the table's column is headed last, hence the
    // minus one: a stretch from 0 with end 64 is shown as 0 to 63.
    std::printf("  %11s %11s %-9s %4d %s  %s%s\n", Thousands(s.start).c_str(), Thousands(s.end - 1).c_str(),
                KindName(s.kind), SegmentNumber(s.segment), fields.c_str(), markers.c_str(), s.reached ? "" : "  (not played)");
  }
  std::printf("\nFindings:%s\n", p.findings.empty() ? " none" : "");
  for (const Finding& f : p.findings)
    std::printf("  %-5s word %s: %s\n", f.error ? "error" : "note", Thousands(f.word).c_str(), f.text.c_str());
  // findings_total may exceed the number of findings kept in the list. With 120 found and 100
  // kept, the line says that 20 more exist.
  if (p.findings_total > static_cast<int64_t>(p.findings.size()))
    std::printf("  ... and %lld more\n", static_cast<long long>(p.findings_total) - static_cast<long long>(p.findings.size()));
  std::printf("\nNote: %s\n", kPlayAssumptions);
}

Step DecodeMemory(const Args& a) {
  const int64_t from = a.Value("from") ? Ruled(*a.Value("from"), rules::kMemoryWord) : 0;
  // The lower limit of from + 1 keeps the span from being empty or backwards: with --from 100 the
  // smallest accepted --to is 101. The upper end is left to CheckSpan, which also covers the
  // defaults.
  const int64_t to = a.Value("to") ? Number(*a.Value("to"), from + 1, INT64_MAX / 2, "to") : kMemoryWords;
  rules::CheckSpan(from, to - from);
  return [from, to, json = a.Has("json")](Context& c) {
    const Decoded d = DecodeCard(c, from, to);
    if (json) std::printf("%s", ProgramJson(d.program).constData());
    else PrintProgram(d.program);
    return kOk;
  };
}

Step Export(const Args& a) {
  const int ch = static_cast<int>(Channel(a));
  // The segment as decode lists it, from 1.
  const int64_t k = a.Value("segment") ? Number(*a.Value("segment"), 1, kMaxEnds, "segment") : 1;
  const WaveformFileKind kind = WaveformFileKindOf(a.At(0));
  // Refused for text and CSV files, as the rate is passed on to WavBytes and to nothing else.
  if (a.Value("rate") && kind != WaveformFileKind::kWav) Fail(kBadInput, "export: --rate is for WAV files");
  const int64_t rate = a.Value("rate") ? Number(*a.Value("rate"), 1, 0x7FFFFFFF, "rate") : rules::Clocks().front().value;
  return [path = a.At(0), ch, k, kind, rate](Context& c) {
    // The whole memory is decoded, whatever segment is wanted, because segments are numbered in
    // memory order from its start. Decoding a part would number them differently from a plain
    // `decode`.
    const Decoded d = DecodeCard(c, 0, kMemoryWords);
    if (k > static_cast<int64_t>(d.program.segments.size()))
      Fail(kBadInput, "export: no segment " + std::to_string(k) + " (the memory holds " +
                          std::to_string(d.program.segments.size()) + ")");
    // The user's number counts from 1 and the vector from 0, so segment 1 is element 0. The test
    // above keeps the index inside the vector.
    const Segment& g = d.program.segments[static_cast<size_t>(k - 1)];
    // data_end is exclusive, so equal bounds mean an empty segment; it is refused before a file
    // without samples is created.
    if (g.data_end <= g.data_start) Fail(kBadInput, "export: segment " + std::to_string(k) + " holds no data");
    const std::vector<uint16_t> samples = ChannelSamples(d.image, g.data_start, g.data_end, ch);
    // Only a file load takes back is written (a chain's segment may be longer).
    const size_t most = kind == WaveformFileKind::kText ? static_cast<size_t>(kMaxFileValues) : kMaxFileFrames;
    if (samples.size() > most)
      Fail(kBadInput, "export: segment " + std::to_string(k) + " holds " + std::to_string(samples.size()) +
                          " samples a channel; load takes at most " + std::to_string(most) + " from such a file, so " +
                          path + " would not load back; nothing written");
    if (kind == WaveformFileKind::kText) {
      QStringList lines;
      for (uint16_t v : samples) lines << QString::number(v);
      Save(path, FileText(lines));
    } else {
      // As load reads them back (full scale): the same codes.
      const std::string bytes = kind == WaveformFileKind::kWav
                                    ? WavBytes(samples, static_cast<uint32_t>(rate))
                                    : CsvBytes(samples, "channel " + std::to_string(ch));
      // An empty result is how a failed conversion shows itself here. Testing it before Save keeps
      // an existing file from being replaced by an empty one.
      if (bytes.empty()) Fail(kBadInput, "export: " + path + ": libsndfile cannot make the WAV file");
      Save(path, QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
    std::fprintf(stderr, "%zu samples of channel %d, segment %lld\n", samples.size(), ch, static_cast<long long>(k));
    return kOk;
  };
}

Step MemorySave(const Args& a) {
  const int64_t from = a.Value("from") ? Ruled(*a.Value("from"), rules::kMemoryWord) : 0;
  // The default reaches to the end of memory: with --from 1000 it is kMemoryWords - 1000 words.
  // CheckSpan then refuses a count of the user's own that runs past the end.
  const int64_t count = a.Value("count") ? Number(*a.Value("count"), 1, INT64_MAX / 2, "count") : kMemoryWords - from;
  rules::CheckSpan(from, count);
  return [path = a.At(0), from, count](Context& c) {
    const MemoryImage image = c.session.ReadImage(c.slot(), from, from + count, Shown("reading memory"));
    // The buffer may start uninitialized because the conversion on the next line fills all of it,
    // two bytes for each word.
    QByteArray bytes(static_cast<qsizetype>(2 * image.words.size()), Qt::Uninitialized);
    // The byte order in the file is fixed whatever the host's is: word 1234h is stored as bytes
    // 34h 12h. MemoryLoad makes the reverse conversion, so a saved file loads back to the same
    // words.
    qToLittleEndian<uint16_t>(image.words.data(), static_cast<qsizetype>(image.words.size()), bytes.data());
    Save(path, bytes);
    return kOk;
  };
}

Step MemoryLoad(const Args& a) {
  const int64_t at = a.Value("at") ? Ruled(*a.Value("at"), rules::kMemoryWord) : 0;
  const std::string& path = a.At(0);
  // The limit is the size of the whole memory in bytes, two for each word, so a far larger file is
  // not taken into memory first. The start address is not considered until CheckSpan.
  const QByteArray bytes = ReadInput(path, 2 * kMemoryWords);
  // An odd size would leave half a word: 7 bytes are three words and one byte over. An empty file
  // is refused as well, so the span checked below has at least one word.
  if (bytes.isEmpty() || bytes.size() % 2 != 0)
    Fail(kBadInput, path + ": " + std::to_string(bytes.size()) + " bytes are not whole 16-bit words; nothing written");
  const int64_t words = bytes.size() / 2;
  // This catches a file that would fit the memory from word 0 but runs past its end from the
  // chosen start address.
  rules::CheckSpan(at, words, path);
  // The words are shared by the copies of the step and are not duplicated, as a full image is
  // large. The vector has its final size before the conversion writes into it.
  auto image = std::make_shared<MemoryImage>(MemoryImage{at, std::vector<uint16_t>(static_cast<size_t>(words))});
  qFromLittleEndian<uint16_t>(bytes.constData(), words, image->words.data());
  return [image](Context& c) {
    c.session.WriteImage(c.slot(), *image, Shown("writing memory"));
    return kOk;
  };
}

// Help texts say what the card's rules allow, from the rules themselves.
std::string Allowed(const rules::Range& r) { return r.Describe(); }
// The sample codes as a WAV/CSV option names them: "min..max".
std::string SampleSpan() {
  return std::to_string(rules::kSampleValue.min) + ".." + std::to_string(rules::kSampleValue.max);
}
// The names are joined with commas from the rules' own table, so a test added there appears in the
// help without a change here.
std::string TestNames() {
  std::string names;
  for (const rules::Named& t : rules::Tests()) names += (names.empty() ? "" : ", ") + std::string(t.name);
  return names;
}

// Shared by load, sine and export. The atten row spells out its own option because its channel
// range comes from a different rule.
const Option kChannel{"channel", "C", "channel " + Allowed(rules::kChannel) + " (" + std::to_string(rules::kDefaultChannel) + ")"};
const Option kTriggerFlag{"trigger", nullptr, "end in a trailing block that waits for each trigger under run --external"};
const Option kMarker{"marker", nullptr, "markers on the first data row (the default)"};
const Option kNoMarker{"no-marker", nullptr, "no markers on the first data row"};
const Option kVerify{"verify", nullptr, "read the download back and compare; exit 5 when it differs"};

const std::vector<Command>& Commands() {
  // Built once, on the first call, when the option constants above are already initialised. The
  // table then lives until the process ends, which matters because Args keeps a pointer to its row
  // and Usage and Find hold references into it.
  static const std::vector<Command> table = WithSequenceCommands({
      {"list", "", 0, 0, {}, "cards found: slot, identifier, serial number", List},
      {"regs", "config|local|eeprom", 1, 1, {}, "register listing rows of the card", Regs},
      {"eeprom save", "FILE", 1, 1, {}, "EEPROM listing to FILE (the tester's file format)", EepromSave},
      {"eeprom write", "FILE", 1, 1, {{"force", nullptr, "write another card's identifier"}},
       "check, back up, write changed dwords, verify", EepromWriteFile},
      {"eeprom restore", "BACKUP", 1, 1, {},
       "write a backup back (as eeprom write, its identifier included): after an interrupted write", EepromRestore},
      {"load", "FILE", 1, 1,
       {kChannel, {"raw", nullptr, "WAV/CSV: keep integer samples (" + SampleSpan() + ") as they are"}, kTriggerFlag, kMarker, kNoMarker,
        {"strict", nullptr, "text: refuse a file whose values stop before its end"},
        {"force", nullptr,
         "text: load fewer than " + std::to_string(rules::kSegmentSamples.min) +
             " values (they play nothing) and values above " + std::to_string(rules::kSampleValue.max) +
             " (their top bits reach the sequencing fields)"},
        kVerify, kCleanFirst},
       "download a waveform file (text, .wav, .csv) as one segment of " + Allowed(rules::kSegmentSamples), Load},
      {"sine", "", 0, 0,
       {{"divisor", "D", "period in samples: " + rules::SineDivisorList()},
        {"length", "N", Allowed(rules::kMakeSamples) + " (" + std::to_string(rules::kMakeSamples.max) + " plays " +
                                std::to_string(rules::MakeLength(static_cast<int32_t>(rules::kMakeSamples.max))) + ")"},
        {"skew", nullptr, "skew the divisor by +3%"}, kChannel, kTriggerFlag, kMarker, kNoMarker, kVerify, kCleanFirst},
       "the tester's MAKE", Sine},
      {"run", "", 0, 0, {{"external", nullptr, "wait for the external trigger"}},
       "start output (with --cards: every card together, said once all are armed)", RunOutput, true},
      {"stop", "", 0, 0, {}, "stop output", StopOutput, true},
      {"trigger", "", 0, 0, {}, "soft trigger", Trigger, true},
      {"clock", "HZ", 1, 1, {}, "stop, select the sample clock (" + rules::ClockHelp() + "), restart as it ran", Clock,
       true},
      {"atten", "LEVEL", 1, 1,
       {{"channel", "C", "attenuator channel " + Allowed(rules::kAttenuatorChannel) + " (" +
                             std::to_string(rules::kDefaultChannel) + ")"}},
       "attenuator level " + Allowed(rules::kAttenuatorLevel), Atten},
      {"memtest", "", 0, 0,
       {{"times", "N", "runs, " + Allowed(rules::kTestRuns)}, {"test", "NAME", "one of " + TestNames() + " (MemTest)"}},
       "memory or pattern test; exit 1 when it finds errors", Memtest},
      {"peek", "ADDR [COUNT]", 1, 2, {}, "waveform memory words", Peek},
      {"poke", "ADDR VALUE", 2, 2, {}, "write one waveform memory word", Poke},
      {"dump", "", 0, 0, {{"rows", "N", Allowed(rules::kDumpRows) + " of 16 words (" + std::to_string(rules::kDisplayRows) + ")"}},
       "memory display rows from word 0", Dump},
      {"decode", "", 0, 0,
       {{"json", nullptr, "JSON with stable keys (end: the word after a stretch)"},
        {"from", "W", "first word, taken as a segment start (0)"},
        {"to", "W", "stop before word W (" + std::to_string(rules::MemoryWords()) + ")"}},
       "the waveform program in memory: segments in play order, stretches, findings", DecodeMemory},
      {"export", "FILE", 1, 1,
       {kChannel, {"segment", "K", "segment K in memory order, as decode numbers them (1)"},
        {"rate", "HZ", "WAV: the sample rate the file states (150000000)"}},
       "a channel's samples of one segment as a waveform file (text, .wav, .csv) that load reads back", Export},
      {"memory save", "FILE", 1, 1,
       {{"from", "W", "first word (0)"}, {"count", "N", "words (to the end of memory)"}},
       "memory words to FILE, raw little-endian 16-bit", MemorySave},
      {"memory load", "FILE", 1, 1, {{"at", "W", "first word (0)"}},
       "raw little-endian 16-bit words from FILE into memory", MemoryLoad},
  });
  return table;
}

std::string Column(std::string left, const std::string& help) {
  // Help starts in column 32. Text of 31 characters is padded with one space; at 32 or more there
  // would be no gap left, so the help moves to a line of its own with the same indent.
  if (left.size() < 32) left.resize(32, ' ');
  else left += "\n" + std::string(32, ' ');
  return left + help + "\n";
}

std::string Usage() {
  std::string u =
      "usage: kv6420ctl [--card N | --cards LIST] [--id 0xVVVVDDDD] COMMAND [options] [then COMMAND ...]\n"
      "       kv6420ctl --help | --version\n\n"
      "Commands (several may be joined with \"then\"; they run on one open card):\n";
  for (const Command& c : Commands()) {
    u += Column(std::string("  ") + c.name + (*c.positionals ? std::string(" ") + c.positionals : ""), c.help);
    // Options come straight from the row that Args checks against, so an option cannot be accepted
    // without being listed in the usage text.
    for (const Option& o : c.options)
      u += Column(std::string("      --") + o.name + (o.value ? std::string(" ") + o.value : ""), o.help);
  }
  u += "\n--cards 1,2,3,4 (or 1-4, or all: every card found) drives several cards as one\n"
       "group, for the commands that say so: run, stop and trigger act on all of them with\n"
       "the register writes that take effect back to back; the cards must share one clock.\n"
       "sequence check, load, update and verify take a file of channels 1 to 8 x N: channel c plays\n"
       "on the group's card (c + 7) / 8, every card the same chain with its own eight channels;\n"
       "the whole group is checked before any card is written.\n";
  u += "\nThe card's memory holds " + std::to_string(rules::MemoryWords()) + " words; a span past its end is refused.\n";
  u += "\nEach run opens the card afresh, and the first open in a process sets the\n"
       "card's control registers to their start values: a later run stops a playing\n"
       "card's output, even one that only reads. Steps joined with \"then\" share one\n"
       "process and keep the card's state (output, clock, trigger source; a simulated\n"
       "card's memory, which lasts between runs only with KV6420_SIM memory=PATH), e.g.\n"
       "  kv6420ctl clock 150000000 then sine --divisor 32 --length 32768 then run\n\n"
       "Every step's numbers and input files are checked before the first step runs.\n"
       "Numbers are decimal, or hexadecimal after 0x.\n\n"
       "Exit status: 0 done, 1 memory errors found, 2 bad input, 3 no card,\n"
       "4 open failed, 5 verify failed (EEPROM write, --verify, sequence verify; the\n"
       "card does not hold the sequence's layout, or no program), 130 sequence load\n"
       "stopped by Ctrl-C.\n";
  return u;
}

// The table row for words[i] (and words[i + 1] for two-word commands).
const Command& Find(const std::vector<std::string>& words, size_t& i) {
  // The caller must pass an `i` inside `words`. On a match `i` is moved past the command's name,
  // by one word or two, so that the caller goes on with the arguments; on failure the function
  // throws and does not return.
  for (const Command& c : Commands()) {
    const std::string name = c.name;
    const size_t space = name.find(' ');
    if (space == std::string::npos) {
      // The comma expression moves the index first and then returns the row itself, still as a
      // reference into the table.
      if (words[i] == name) return ++i, c;
    } else if (words[i] == name.substr(0, space) && i + 1 < words.size() && words[i + 1] == name.substr(space + 1)) {
      i += 2;
      return c;
    }
  }
  // A group word ("sequence", "eeprom", "memory") with a wrong second word
  // names that word and the group's commands.
  std::string known;
  // Reached when no row matched. It collects the second words of all rows that begin with this
  // word, so `eeprom sav` gets an answer that lists save, write and restore. When nothing is
  // collected, the word is no group and the plain unknown-command message is used.
  for (const Command& c : Commands()) {
    const std::string name = c.name;
    const size_t space = name.find(' ');
    if (space != std::string::npos && name.substr(0, space) == words[i])
      known += (known.empty() ? "" : ", ") + name.substr(space + 1);
  }
  if (!known.empty()) {
    if (i + 1 >= words.size()) Fail(kBadInput, words[i] + ": give one of " + known);
    Fail(kBadInput, "unknown " + words[i] + " command '" + words[i + 1] + "' (known: " + known + ")");
  }
  Fail(kBadInput, "unknown command '" + words[i] + "' (see kv6420ctl --help)");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<std::string> words(argv + 1, argv + argc);
  try {
    // Declared inside the try block so that its destructor closes the opened cards on every way
    // out of it: a return, or an exception, in which case the cards are closed before the handler
    // prints its message.
    Context c;
    bool card_given = false;
    size_t i = 0;
    // Options before the first command belong to the program as a whole. The loop ends at the
    // first word without the leading dashes, and from there on each command's Args reads its own
    // options.
    for (; i < words.size() && words[i].rfind("--", 0) == 0; ++i) {
      if (words[i] == "--help") {
        std::printf("%s", Usage().c_str());
        return kOk;
      }
      if (words[i] == "--version") {
        std::printf("kv6420ctl %s\n", kVersion);
        return kOk;
      }
      if (i + 1 >= words.size()) Fail(kBadInput, words[i] + " needs a value");
      // card_given has to be recorded apart from the slot, because slot_ already starts at 1 and
      // could not show whether --card was used. The conflict with --cards is tested after parsing,
      // so the order of the two does not matter.
      if (words[i] == "--card") c.slot_ = static_cast<int32_t>(Ruled(words[++i], rules::kSlot)), card_given = true;
      else if (words[i] == "--cards") ParseCards(words[++i], c);
      else if (words[i] == "--id") c.id = static_cast<uint32_t>(Number(words[++i], 0, 0xFFFFFFFFll, "id"));
      else Fail(kBadInput, "unknown option " + words[i]);
    }
    // Every step is parsed, and its numbers and input files checked, before
    // the first one runs: a bad later step must not follow a done earlier one.
    std::vector<Args> parsed;
    while (i < words.size()) {
      const Command& command = Find(words, i);
      std::vector<std::string> part;
      while (i < words.size() && words[i] != "then") part.push_back(words[i++]);
      // Steps over the separator, so that Find is next given a command's name. Since the split is
      // made before Args sees the words, `then` ends a command wherever it stands and cannot serve
      // as a file name or an option's value.
      if (i < words.size()) ++i;  // "then"
      // With --cards all the number of cards is not known until they are counted on the hardware,
      // so kEveryCard is passed in its place. For a listed group it is the list's length, and 0
      // stands for a single card. Unknown options and wrong argument counts are thrown from this
      // constructor.
      parsed.emplace_back(command, part, c.all_cards ? Args::kEveryCard : static_cast<int>(c.group_.size()));
    }
    if (parsed.empty()) {
      std::fprintf(stderr, "%s", Usage().c_str());
      return kBadInput;
    }
    // A --help in any of the joined commands wins over running them. It is looked for before the
    // steps are prepared, so no input file is read for it; Args has likewise skipped its argument
    // count for that command.
    for (const Args& a : parsed) {
      if (a.help()) {
        std::printf("%s", Usage().c_str());
        return kOk;
      }
    }
    if (c.grouped() && card_given) Fail(kBadInput, "--card and --cards: give one of them");
    for (const Args& a : parsed)
      if (c.grouped() && !a.command().group)
        Fail(kBadInput, std::string(a.command().name) + " acts on one card: --cards is for run, stop, trigger, clock and "
                                                  "sequence check, load, update, verify, save and render");
    std::vector<Step> steps;
    // Preparing may read and check files but gets no Context, so it has no card to act on. If one
    // command throws here, none of the collected steps has run.
    for (const Args& a : parsed) steps.push_back(a.command().prepare(a));
    int status = kOk;
    for (const Step& step : steps) {
      const int r = step(c);
      // A step that returns a nonzero status does not stop the run; the last such status becomes
      // the exit status. A step that throws does stop it, and its handler below decides the status
      // instead.
      if (r != kOk) status = r;
    }
    return status;
  } catch (const Failure& f) {
    // Messages quote files and names: printed with their control characters escaped.
    std::fprintf(stderr, "kv6420ctl: %s\n", Printable(f.message).c_str());
    // Failure is a plain struct and not a std::exception, so the general handler at the end would
    // not catch it. It carries its own exit status.
    return f.code;
  } catch (const rules::ArgumentError& e) {
    std::fprintf(stderr, "kv6420ctl: %s; nothing written\n", Printable(e.what()).c_str());
    // The rules throw this error without knowing of exit statuses, so it is mapped here to the one
    // for bad input.
    return kBadInput;
  } catch (const NoCardError& e) {
    std::fprintf(stderr, "kv6420ctl: %s\n", Printable(e.what()).c_str());
    return kNoCard;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kv6420ctl: %s\n", Printable(e.what()).c_str());
    // Whatever else derives from std::exception ends here. Handlers are tried in order, so this
    // general one has to stay last, or it would take exceptions that have a more fitting status
    // above.
    return kBadInput;
  }
}
