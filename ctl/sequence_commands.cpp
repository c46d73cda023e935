/*
 * Builds the table rows for `clean` and the sequence commands, and the steps behind them. A step
 * is made in two stages: the outer function reads the arguments and, where a sequence file is the
 * input, checks it whole; the lambda it returns works on the cards later through Context. The
 * checked file passes between the stages as a shared const object, so the lambda needs nothing
 * from Args. Single-card paths use the first card's share, while group paths hand the whole
 * sequence to the session. Failures leave through Fail, which does not return, so the lines after
 * a check rely on it having passed.
 */
#include "ctl/sequence_commands.h"

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "core/conversion.h"
#include "core/card_rules.h"
#include "core/listings.h"
#include "core/decoder.h"
#include "core/sequence.h"
#include "ctl/sequence_file.h"
#include "core/waveform_files.h"

namespace kv6420::ctl {

using kv6420::core::Thousands;

namespace {

// The cards a sequence's highest named channel needs.
int CardsNamed(const Sequence& seq) {
  int cards = 1;
  // The scan runs down from the group's top channel and stops once c is within the cards counted
  // so far. If channel 18 is the highest with a source, cards becomes (18 + 7) / 8 = 3, and 17 >
  // 24 ends the loop. Later segments then look only above channel 24, so the count never falls. A
  // sequence without segments needs 1.
  for (const auto& s : seq.segments)
    for (int c = kv6420::core::kGroupChannels; c > 8 * cards; --c)
      if (s.channels[static_cast<size_t>(c - 1)].kind != kv6420::core::ChannelSource::Kind::kMid)
        cards = (c + 7) / 8;
  return cards;
}

}  // namespace

// A number option checked against its rule.
int64_t RuleNumber(const std::string& text, const rules::Range& range, const char* what) {
  const int64_t v = Number(text, range.min, range.max, what);
  range.Check(v, what);
  return v;
}

// Each with its place; a file's problems name the file themselves.
void PrintProblems(const std::vector<Problem>& problems, const char* prefix) {
  for (const Problem& p : problems) std::fprintf(stderr, "%s%s\n", prefix, p.Text().c_str());
}

// group_cards as Args gives it: for --cards all, the group's size is known
// only when the step runs, and the core checks the channels against it then.
// as_named: the file's own channels decide (a render of one of them).
std::shared_ptr<const Checked> CheckFile(const std::string& path, int group_cards, bool as_named) {
  auto c = std::make_shared<Checked>();
  c->path = path;
  // Outside a group group_cards is 0, which max raises to 1, so there is a share for resolved() to
  // return.
  c->cards = group_cards == Args::kEveryCard ? kv6420::core::kGroupCards : std::max(group_cards, 1);
  std::vector<Problem> problems;
  try {
    // The file's form problems stay with the sequence; the check reports them first.
    std::vector<Problem> form;
    c->sequence = ReadSequenceFile(path, FilePolicy{}, &form);
    // This only ever widens the check. A render of channel 12 asks for 2 cards, and if the file
    // also names channel 18 the count becomes 3. The max keeps the requested card's share present
    // even when the file names no channel that high.
    if (as_named) c->cards = std::max(c->cards, CardsNamed(c->sequence));
    problems = CheckGroupSequence(c->sequence, c->cards, &c->shares);
  } catch (const FileError& e) {
    Fail(kBadInput, e.what());
  } catch (const SequenceError& e) {
    // Problems that arrive by exception take the same way out as those the check returns, so both
    // are printed and counted below.
    problems = e.problems();
  }
  // Warnings are printed along with the errors but not counted: two warnings and one error give
  // three lines and "1 error".
  if (HasErrors(problems)) {
    PrintProblems(problems);
    int64_t errors = 0;
    for (const Problem& p : problems) errors += p.error;
    Fail(kBadInput, path + ": " + std::to_string(errors) + (errors == 1 ? " error" : " errors") +
                        " in the sequence; nothing written");
  }
  // Only warnings are left here. They are kept rather than printed, so that a step can show them
  // beside its own output when it runs.
  c->warnings = problems;
  return c;
}

namespace {

// ---- interrupt: a sequence load stops between blocks

volatile std::sig_atomic_t interrupted = 0;
// A signal handler may do very little; storing to a volatile sig_atomic_t is one of the things the
// standard allows. The load polls the flag through Asked().
extern "C" void OnInterrupt(int) { interrupted = 1; }

// While it lives, Ctrl-C asks the load to stop instead of killing the
// program mid-block; a second one is the default again.
class InterruptStops {
 public:
  InterruptStops() {
    // The flag outlives each guard, so it is cleared before the handler goes in; otherwise a
    // Ctrl-C from an earlier load would stop this one at once.
    interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    // SA_RESETHAND puts the default action back as the handler is entered, which is why a second
    // Ctrl-C ends the program even if the load never polls again.
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_);
  }
  // Restores whatever action was there before, also when the load leaves by an exception, and
  // whether or not the handler has fired.
  ~InterruptStops() { sigaction(SIGINT, &old_, nullptr); }
  // Being static, it can be passed to the session as a plain function pointer; the state it reads
  // is the file's flag, not the object's.
  static bool Asked() { return interrupted != 0; }

 private:
  struct sigaction old_ {};
};

std::string Summary(const ResolvedSequence& s) {
  return std::to_string(s.segments.size()) + (s.segments.size() == 1 ? " segment, " : " segments, ") +
         Thousands(s.words()) + " of " + Thousands(rules::MemoryWords()) + " words";
}

// A sequence the card holds, compared with the file: the first differences
// on stdout, the count on stderr, exit 5.
void ReportDifferences(const std::string& path, const SequenceVerify& v) {
  // Returning at all means the words matched, since the other path ends in Fail. The load steps
  // depend on this to keep --run from starting output after a failed --verify.
  if (v.ok()) {
    std::fprintf(stderr, "verify: %s words read back as %s\n", Thousands(v.compared).c_str(), Printable(path).c_str());
    return;
  }
  for (const SequenceDifference& d : v.first) std::printf("%s\n", Printable(d.text).c_str());
  // v.first may hold fewer entries than v.differences counts. With 8 listed out of 1,000, the line
  // says 992 more.
  if (v.differences > static_cast<int64_t>(v.first.size()))
    std::printf("... and %s more\n", Thousands(v.differences - static_cast<int64_t>(v.first.size())).c_str());
  Fail(kVerifyFailed, "verify: " + Thousands(v.differences) + " of " + Thousands(v.compared) +
                          " words differ from " + path);
}

// A group's refusal by the core (a channel beyond the cards of --cards all):
// nothing was written to any card.
[[noreturn]] void GroupRefused(const Checked& checked, const SequenceError& e, const char* what) {
  PrintProblems(e.problems());
  Fail(kBadInput, checked.path + ": " + what + " refused on the group, nothing written to any card");
}

// ---- steps

Step SeqCheck(const Args& a) {
  // The check happens here, while the step is being built, so a bad file ends the run before the
  // lambda exists. The lambda shares ownership of the result and keeps it alive until it runs.
  const auto checked = CheckFile(a.At(0), a.group_cards());
  return [checked](Context&) {
    PrintProblems(checked->warnings);
    std::printf("%s: %s\n", Printable(checked->path).c_str(), Summary(checked->resolved()).c_str());
    return kOk;
  };
}

Exit LoadOnGroup(Context& c, const Checked& checked, bool verify, bool run) {
  const std::vector<int32_t>& cards = c.cards();
  PrintProblems(checked.warnings);
  kv6420::core::SequenceLoad load;
  try {
    // The guard lives only as long as this try block, so Ctrl-C has its former effect again during
    // the verify and run below.
    const InterruptStops stops;
    load = c.session.LoadGroupSequence(cards, checked.sequence, Shown("writing sequence"), &InterruptStops::Asked);
  } catch (const SequenceError& e) {
    GroupRefused(checked, e, "load");
  }
  // A stopped load comes back as a normal result, not an exception. It has to be tested before the
  // "written" message, or a partial chain would be reported as whole and could then be started.
  if (load.cancelled)
    Fail(kInterrupted, "load stopped after " + Thousands(load.written) + " of " + Thousands(load.words) +
                           " words: the cards hold part of the chain, output is stopped");
  std::fprintf(stderr, "%s: %s written on each of cards %s\n", Printable(checked.path).c_str(),
               Summary(checked.resolved()).c_str(), CardList(cards).c_str());
  if (verify)
    ReportDifferences(checked.path, c.session.VerifyGroupSequence(cards, checked.sequence, Shown("verifying")));
  // The trigger setting is read from the first card and used for the whole group. It is read after
  // the load because the load itself sets the trigger source.
  if (run) c.session.RunGroup(cards, c.session.Settings(cards.front()).external_trigger);
  return kOk;
}

Step SeqLoad(const Args& a) {
  const auto checked = CheckFile(a.At(0), a.group_cards());
  // The two options are copied as plain bools because the lambda runs after this function has
  // returned and must not refer to its Args.
  return [checked, verify = a.Has("verify"), run = a.Has("run")](Context& c) {
    if (c.grouped()) return LoadOnGroup(c, *checked, verify, run);
    const int32_t slot = c.slot();
    PrintProblems(checked->warnings);
    kv6420::core::SequenceLoad load;
    {
      // The inner braces end the guard right after the load, so SIGINT is back to its earlier
      // action before any message, verify or run.
      const InterruptStops stops;
      load = c.session.LoadSequence(slot, checked->resolved(), Shown("writing sequence"), &InterruptStops::Asked);
    }
    if (load.cancelled)
      Fail(kInterrupted, "load stopped after " + Thousands(load.written) + " of " + Thousands(load.words) +
                             " words: the card holds part of the chain, output is stopped");
    std::fprintf(stderr, "%s: %s written\n", Printable(checked->path).c_str(), Summary(checked->resolved()).c_str());
    if (verify) ReportDifferences(checked->path, c.session.VerifySequence(slot, checked->resolved(), Shown("verifying")));
    // The load set the trigger source by the core's one rule.
    if (run) c.session.Run(slot, c.session.Settings(slot).external_trigger);
    return kOk;
  };
}

Step SeqUpdate(const Args& a) {
  const auto checked = CheckFile(a.At(0), a.group_cards());
  return [checked](Context& c) {
    PrintProblems(checked->warnings);
    kv6420::core::SequenceUpdate u;
    try {
      u = c.grouped() ? c.session.UpdateGroupSequence(c.cards(), checked->sequence)
                      : c.session.UpdateSequence(c.slot(), checked->resolved());
    } catch (const SequenceError& e) {
      // The card holds other lengths or samples: nothing was written.
      PrintProblems(e.problems());
      Fail(kVerifyFailed, checked->path + ": update refused, nothing written (sequence load writes it whole)");
    }
    std::fprintf(stderr, "%s: %d segments updated, %s words written, %s read\n", Printable(checked->path).c_str(), u.segments,
                 Thousands(u.words_written).c_str(), Thousands(u.words_read).c_str());
    // Unlike the refusal above, the words have already been written at this point. The counts are
    // printed first, so the user sees how much was written as well as how much failed to read
    // back.
    if (!u.ok())
      Fail(kVerifyFailed, "update: " + Thousands(u.mismatches) + " written words do not read back");
    return kOk;
  };
}

// With --cards: the group's programs as one file of 8 x N channels, refused
// when the cards hold different chains.
Step SeqSave(const Args& a) {
  // No CheckFile here: the path names the output. The file is opened for writing only after the
  // read has succeeded, so a card without a program leaves an existing file as it was.
  return [path = a.At(0)](Context& c) {
    SequenceReadBack back;
    // A group's notes and problems name their card already.
    const char* from = c.grouped() ? "" : "card: ";
    try {
      back = c.grouped() ? c.session.ReadGroupSequence(c.cards(), -1, Shown("reading memory"))
                         : c.session.ReadSequence(c.slot(), -1, Shown("reading memory"));
    } catch (const SequenceError& e) {
      PrintProblems(e.problems(), from);
      Fail(kVerifyFailed, c.grouped() ? "save: cards " + CardList(c.cards()) + " do not hold one program; nothing written"
                                      : std::string("save: the card's memory holds no program; nothing written"));
    }
    // Notes come before the write, so they are shown even if the file cannot be written.
    PrintProblems(back.notes, from);
    try {
      WriteSequenceFile(path, back.sequence);
    } catch (const FileError& e) {
      Fail(kBadInput, e.what());
    }
    const std::string cards = c.grouped() ? " of cards " + CardList(c.cards()) : std::string();
    std::fprintf(stderr, "%zu segments, %s words%s, saved to %s\n", back.sequence.segments.size(),
                 Thousands(back.words).c_str(), cards.c_str(), Printable(path).c_str());
    return kOk;
  };
}

Step SeqVerify(const Args& a) {
  const auto checked = CheckFile(a.At(0), a.group_cards());
  return [checked](Context& c) {
    if (!c.grouped()) {
      ReportDifferences(checked->path, c.session.VerifySequence(c.slot(), checked->resolved(), Shown("verifying")));
      return kOk;
    }
    SequenceVerify v;
    try {
      // Only the session's call sits in the try, so the handler turns just the core's refusal into
      // GroupRefused, and differences are reported outside it.
      v = c.session.VerifyGroupSequence(c.cards(), checked->sequence, Shown("verifying"));
    } catch (const SequenceError& e) {
      GroupRefused(*checked, e, "verify");
    }
    ReportDifferences(checked->path, v);
    return kOk;
  };
}

Step Clean(const Args& a) {
  // A given count is judged while the step is built, before any card is touched; without the
  // option the rules' default is used as it stands.
  const int64_t n = a.Value("samples") ? RuleNumber(*a.Value("samples"), rules::kSegmentSamples, "samples")
                                       : int64_t{rules::kCleanSamples};
  return [n](Context& c) {
    CleanFirst(c, static_cast<int32_t>(n));
    return kOk;
  };
}

}  // namespace

// A namespace-scope const is normally local to its file. The extern declaration in the header
// included above gives this one external linkage, so other files can use it.
const Option kCleanFirst{"clean", nullptr, "clear the segment's area first, so no earlier program stays under it"};

void CleanFirst(Context& c, int32_t n) {
  const int32_t slot = c.slot();
  c.session.CleanSegmentArea(slot, n);
  // The end is exclusive, hence the minus 1 in the message. By the formula in the help text, 1,003
  // samples round down to 1,000 and the last word is 8 x 1,000 + 127 = 8,127.
  const int64_t end = SingleSegmentEnd(Target{slot, 0, true, false}, n);
  std::fprintf(stderr, "words 0 to %s cleared\n", Thousands(end - 1).c_str());
}

void VerifySingleSegmentDownload(Context& c, const Target& to, int32_t n, const std::vector<LaneSamples>& lanes) {
  const SegmentVerify v = VerifySingleSegment(c.session, to, n, lanes, Shown("verifying"));
  // v.lanes is read by the same index as lanes, so the two must keep the same order. The first
  // lane that differs ends the run, leaving later lanes and the program check unreported.
  for (size_t i = 0; i < lanes.size(); ++i) {
    const Verify& lane = v.lanes[i];
    // The channel number comes from the lowest set bit of the lane's mask: binary 0100 has two
    // trailing zeros, so it is channel 3. With a single lane the number is left out.
    const std::string what = lanes.size() > 1
                                 ? "verify, channel " + std::to_string(std::countr_zero(lanes[i].channels) + 1) + ": "
                                 : std::string("verify: ");
    if (!lane.ok())
      Fail(kVerifyFailed, what + DescribeDifferences(lane) + " (in the bits the download sets)");
    std::fprintf(stderr, "%s%lld words read back as written\n", what.c_str(), static_cast<long long>(lane.compared));
  }
  // The lane comparison covers only the bits the download sets, so it can pass while leftover bits
  // still alter what the card would play. This second check catches that.
  const ProgramCheck& p = v.program;
  if (p.ok()) {
    std::fprintf(stderr, "verify: words 0 to %s hold exactly this segment's program\n", Thousands(p.end - 1).c_str());
    return;
  }
  // The first few say what it is; after a memory test there are thousands.
  constexpr size_t kShown = 4;
  for (size_t i = 0; i < p.obstacles.size() && i < kShown; ++i) std::fprintf(stderr, "  %s\n", p.obstacles[i].c_str());
  // Counts the lines really printed, which may be under kShown. With 4 printed and a total of
  // 1,000, the next line says 996 more.
  const int64_t shown = static_cast<int64_t>(std::min(kShown, p.obstacles.size()));
  if (p.obstacles_total > shown)
    std::fprintf(stderr, "  ... and %s more\n", Thousands(p.obstacles_total - shown).c_str());
  Fail(kVerifyFailed, "verify: words 0 to " + Thousands(p.end - 1) +
                          " do not hold only this segment's program: words the download does not write kept "
                          "side bits of earlier contents (--clean, or clean --samples " + std::to_string(n) +
                          ", clears the area first)");
}

std::vector<Command> WithSequenceCommands(std::vector<Command> rows) {
  const Option verify{"verify", nullptr, "read the chain back and compare; exit 5 when a word differs"};
  // Help texts name the rules' own numbers.
  static const std::string clean_default =
      "the area of a segment of N samples (" + std::to_string(rules::kCleanSamples) + ", Clean_16MEG's)";
  // Static, like clean_default, because the rows are given c_str() pointers into these strings and
  // are used after this function returns.
  static const std::string rate_default = "WAV: the rate it states (the sequence's clock, else " +
                                          std::to_string(rules::Clocks()[0].value) + ")";
  rows.push_back({"clean", "", 0, 0, {{"samples", "N", clean_default.c_str()}},
                  "clear the area a single segment occupies (words 0 to 8 x N + 127, N rounded down to 8)", Clean});
  rows.push_back({"sequence check", "FILE", 1, 1, {},
                  "check a sequence file whole: every violation with its place; exit 2", SeqCheck, true});
  rows.push_back({"sequence load", "FILE", 1, 1,
                  {verify, {"run", nullptr, "start output after (external trigger when a segment waits)"}},
                  "check, then write the chain's memory image in block writes; Ctrl-C stops it between blocks",
                  SeqLoad, true});
  rows.push_back({"sequence update", "FILE", 1, 1, {},
                  "write the changed repeat, trigger, next and markers over the chain the card holds; read back",
                  SeqUpdate, true});
  rows.push_back({"sequence save", "FILE", 1, 1, {},
                  "the card's program as a sequence file (--cards: the group's, channels 1 to 8 x N)", SeqSave, true});
  rows.push_back({"sequence verify", "FILE", 1, 1, {}, "compare the card with the file; exit 5 on a difference",
                  SeqVerify, true});
  // Zero to two names are accepted because --card replaces FILE and --csv can replace OUT.
  // SeqRender itself checks which count fits the options given.
  rows.push_back({"sequence render", "FILE OUT", 0, 2,
                  {{"card", nullptr, "render the card's memory instead of FILE"},
                   {"samples", "N", "output samples to render"},
                   {"channel", "C", "the channel to write: 1..8, of a FILE 1..32 (channel c on the group's card (c + 7) / 8)"},
                   {"csv", "ALL.csv",
                    "also, or instead of OUT: every output of channel C's card (1 without --channel) in one CSV, "
                    "a sample column, then one column a channel"},
                   {"external", nullptr,
                    "external trigger on (mode 2): a triggered segment's end waits (--card: the mode this run set)"},
                   {"triggers", "T,...", "with the external trigger: trigger times in output samples, or none (default: at once)"},
                   {"rate", "HZ", rate_default.c_str()}},
                  "what an output plays (OUT: .csv or .wav), events (a run of repeats as one line) and markers on stdout (--cards with --card: "
                  "channel C of the group's memory, on its card (C + 7) / 8)",
                  SeqRender, true});
  return rows;
}

}  // namespace kv6420::ctl
