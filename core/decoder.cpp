/*
 * Turns a copy of the card's memory back into the waveform program it holds: segments, the
 * stretches they consist of, the order they play in and a list of findings. Decode trims the image
 * to whole blocks and runs a Decoder once; the passes of its Run build on each other through p_,
 * from end fields to segments, then the play path, then the checks. Word addresses are absolute,
 * and At turns them into offsets in the image. The functions at the end read samples and marker
 * nibbles straight from an image, with no decoding first.
 */
#include "core/decoder.h"

#include <algorithm>
#include <cstdio>

#include "chain_layout.h"
#include "core/conversion.h"
#include "core/sequence/play_model.h"
#include "memory_layout.h"

namespace kv6420::core {

using namespace layout;

// Relies on the stretches being sorted by start without overlap, as Place adds them. upper_bound
// gives the first stretch that starts after the word, so the one before it is the only candidate;
// end is exclusive. With stretches 0 to 64 and 64 to 192, word 64 gives index 1 and word 192 gives
// -1.
int Program::StretchAt(int64_t word) const {
  auto it = std::upper_bound(stretches.begin(), stretches.end(), word,
                             [](int64_t w, const Stretch& s) { return w < s.start; });
  if (it == stretches.begin()) return -1;
  --it;
  return word < it->end ? static_cast<int>(it - stretches.begin()) : -1;
}

int Program::StretchStartingAt(int64_t word) const {
  const int i = StretchAt(word);
  return i >= 0 && stretches[static_cast<size_t>(i)].start == word ? i : -1;
}

bool Program::HasErrors() const {
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.error; });
}

namespace {

uint8_t Nib(uint16_t w) { return static_cast<uint8_t>(w >> 12); }

bool IsMarkerWord(int word) { return word == kMarkerWords[0] || word == kMarkerWords[1]; }

const char* FieldOfWord(int word) {
  if (word == kEndCodeWord) return "end code / repeat";
  if (word == kLoopHighWord) return "loop block";
  if (word == kNextHighWord) return "next block";
  for (int w : kRepeatWords)
    if (w == word) return "repeat";
  for (int w : kNextWords)
    if (w == word) return "next block";
  return "loop block";
}

// One stretch end found in the image: the word past it and its fields.
struct End {
  int64_t end = 0;
  EndFields fields;
  std::string disagreement;  // which words differ, when the copies do
  int64_t first_difference = -1;
};

// Majority of three nibbles; the first when all three differ.
uint8_t Majority(uint8_t a, uint8_t b, uint8_t c) { return (a == b || a == c) ? a : (b == c ? b : a); }

// The end whose command rows are the last three rows of the block before
// `end` (`block` points at that block), or false unless two of them carry an
// end code.
bool ReadEnd(const uint16_t* block, int64_t end, End* out) {
  // Each row is one copy of the end field, held in the top four bits of its words. The vote goes
  // nibble by nibble, so three rows each damaged in a different word can still be read.
  const uint16_t* rows[3] = {block + 16, block + 32, block + 48};
  uint8_t nib[kRowWords];
  for (int i = 0; i < kRowWords; ++i) nib[i] = Majority(Nib(rows[0][i]), Nib(rows[1][i]), Nib(rows[2][i]));
  // An end field needs an end code in two of the three rows: one row alone
  // (a worn cell, a channel 4 value above 4095) does not split a segment.
  int carrying = 0;
  for (const uint16_t* r : rows) carrying += (Nib(r[kEndCodeWord]) >> 2) != 0;
  if (carrying < 2) return false;
  // The voted code is 0 here only when all three nibbles differ, since two equal ones without a
  // code would have left carrying below 2. The loop below therefore ends within the three rows:
  // nibbles 1, 4 and 8 vote 1, which has no code, and the second row then gives 4 >> 2 = 1.
  int code = nib[kEndCodeWord] >> 2;
  // All three nibbles differ and the first has no code: take the first that has one.
  for (int r = 0; code == 0; ++r) code = Nib(rows[r][kEndCodeWord]) >> 2;
  const RowFields fields = FieldsOfNibbles(nib);
  EndFields f;
  f.end_code = code;
  f.repeat = fields.repeat;
  f.next_block = fields.next;
  f.loop_block = fields.loop;
  std::string what;
  for (int i = 0; i < kRowWords; ++i) {
    if (IsMarkerWord(i)) continue;
    const uint8_t a = Nib(rows[0][i]), b = Nib(rows[1][i]), c = Nib(rows[2][i]);
    if (a == b && b == c) continue;
    if (out->first_difference < 0) {
      const int odd = a == b ? 2 : (a == c ? 1 : 0);  // the copy the other two outvote
      // CommandRow counts rows back from the end while rows[] counts forward, hence 2 - odd.
      // Nibbles 3/3/5 give odd = 2 and so row 0 from the end, the last one.
      out->first_difference = CommandRow(end, 2 - odd) + i;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%sword %d (%s) reads %X/%X/%X", what.empty() ? "" : "; ", i, FieldOfWord(i), a, b,
                  c);
    what += text;
    f.copies_agree = false;
  }
  out->end = end;
  out->fields = f;
  out->disagreement = what;
  return true;
}

// One decoding run. It keeps a reference to the image, which must outlive it, and Run moves the
// program out at the end, so a Decoder serves once.
class Decoder {
 public:
  explicit Decoder(const MemoryImage& image) : im_(image) {
    p_.first = image.first;
    p_.end = image.end();
  }

  Program Run() {
    // The order matters: Place cuts the memory at the ends found, Walk needs the stretches and
    // sets the reached flags, and CheckEnds and Summarise use those flags to tell errors from
    // notes.
    FindEnds();
    Place();
    Walk();
    CheckEnds();
    CheckLanes();
    Summarise();
    std::stable_sort(p_.findings.begin(), p_.findings.end(), [](const Finding& a, const Finding& b) {
      return a.word != b.word ? a.word < b.word : a.kind < b.kind;
    });
    return std::move(p_);
  }

 private:
  void Add(FindingKind kind, int64_t word, std::string text, bool error) {
    ++p_.findings_total;
    if (p_.findings.size() < kMaxFindingsKept) p_.findings.push_back({kind, word, std::move(text), error});
  }

  void FindEnds() {
    for (int64_t block = p_.first; block + kBlockWords <= p_.end; block += kBlockWords) {
      const uint16_t* b = At(block);
      // A quick test before the vote: the end code bits of the three rows, ORed. A block with no
      // code in any row is passed over without calling ReadEnd.
      if (((b[16] | b[32] | b[48]) & 0xC000) == 0) continue;
      End e;
      if (!ReadEnd(b, block + kBlockWords, &e)) continue;
      // Here the list is full and one more end is in hand. truncated_ then tells Place not to take
      // the words behind the last stored end for an unterminated segment.
      if (static_cast<int64_t>(ends_.size()) == kMaxEnds) {
        truncated_ = true;
        Add(FindingKind::kTooManyEnds, CommandRow(e.end, 2),
            "more than " + Thousands(kMaxEnds) + " end fields: the words from here on do not look like a waveform program "
            "(a memory test pattern?); decoding stops here",
            true);
        break;
      }
      ends_.push_back(std::move(e));
    }
    p_.command_rows = static_cast<int64_t>(ends_.size());
  }

  int AddStretch(int64_t start, int64_t end, StretchKind kind, int segment, const End* e) {
    Stretch s;
    s.start = start;
    s.end = end;
    s.kind = kind;
    s.segment = segment;
    if (e != nullptr) {
      s.has_end = true;
      s.fields = e->fields;
      if (!e->fields.copies_agree)
        Add(FindingKind::kCopiesDisagree, e->first_difference,
            "the three command rows at words " + Thousands(CommandRow(end, 2)) + ", " + Thousands(CommandRow(end, 1)) + " and " +
                Thousands(CommandRow(end, 0)) + " disagree: " + e->disagreement + " (two that agree are taken)",
            true);
    }
    p_.stretches.push_back(std::move(s));
    return static_cast<int>(p_.stretches.size()) - 1;
  }

  // Lays the segments out as the chain layout places them, from the first
  // word: lead block, data up to the first end field, and a trailing block
  // after a data end (01) or inside a segment end (11) that returns to its
  // own lead block.
  void Place() {
    // S is where the next segment starts. Each turn uses up one or two ends and moves S to the end
    // of the segment laid out, so the stretches join without gaps and in address order.
    int64_t S = p_.first;
    size_t i = 0;
    while (i < ends_.size()) {
      const End& e = ends_[i];
      Segment seg;
      seg.index = static_cast<int>(p_.segments.size());
      seg.start = S;
      const int k = seg.index;
      if (e.end <= S + kBlockWords) {
        // End fields inside what would be the lead block: a segment of one block.
        seg.data_start = S;
        seg.data = AddStretch(S, e.end, StretchKind::kData, k, &e);
        seg.data_end = seg.end = e.end;
        seg.leaving = seg.data;
        ++i;
      } else if (e.fields.end_code == 1) {
        // Code 01 closes the data, and the next block is the trailing one. With blocks of 64
        // words, S = 0 and ends at 192 and 256 give lead 0 to 64, data 64 to 192 and trailing 192
        // to 256, and both ends are used up.
        seg.lead = AddStretch(S, S + kBlockWords, StretchKind::kLead, k, nullptr);
        seg.data_start = S + kBlockWords;
        seg.data = AddStretch(seg.data_start, e.end, StretchKind::kData, k, &e);
        seg.data_end = e.end;
        seg.leaving = seg.data;
        ++i;
        // The segment counts as triggered, and is left through its trailing block, only if that
        // block has an end field of its own; without one the block is still set apart when the
        // image has room for it.
        if (i < ends_.size() && ends_[i].end == e.end + kBlockWords) {
          seg.trailing = AddStretch(e.end, e.end + kBlockWords, StretchKind::kTrailing, k, &ends_[i]);
          seg.triggered = true;
          seg.leaving = seg.trailing;
          ++i;
        } else if (e.end + kBlockWords <= p_.end) {
          seg.trailing = AddStretch(e.end, e.end + kBlockWords, StretchKind::kTrailing, k, nullptr);
        }
        seg.end = p_.stretches.back().end;
      } else {
        // A segment end: its own trailing block when it returns to its own
        // lead block (a triggered single segment), else it ends the data.
        const bool own_lead = int64_t{e.fields.next_block} * kBlockWords == S;
        seg.lead = AddStretch(S, S + kBlockWords, StretchKind::kLead, k, nullptr);
        seg.data_start = S + kBlockWords;
        // When the end returns to its own lead block, the last block before the end is the
        // trailing one. With S = 0 and next block 0, an end at 256 gives data 64 to 192 and
        // trailing 192 to 256; an end at 128 leaves no data, and no data stretch is added.
        seg.data_end = own_lead ? e.end - kBlockWords : e.end;
        if (seg.data_end > seg.data_start)
          seg.data = AddStretch(seg.data_start, seg.data_end, StretchKind::kData, k, own_lead ? nullptr : &e);
        if (own_lead) {
          seg.trailing = AddStretch(seg.data_end, e.end, StretchKind::kTrailing, k, &e);
          seg.triggered = true;
        }
        seg.leaving = static_cast<int>(p_.stretches.size()) - 1;
        seg.end = e.end;
        ++i;
      }
      if (seg.lead >= 0) seg.lead_value = *At(seg.start);
      if (seg.trailing >= 0) seg.trail_value = *At(seg.data_end);
      S = seg.end;
      p_.segments.push_back(seg);
    }
    // What follows the last end field: free memory, or data that no end field closes.
    if (truncated_ || S >= p_.end) return;
    // Zeros up to the end are taken as free memory; a single other word makes the rest a segment
    // without an end.
    if (std::all_of(At(S), At(p_.end), [](uint16_t v) { return v == 0; })) return;
    Segment seg;
    seg.index = static_cast<int>(p_.segments.size());
    seg.start = S;
    seg.lead = AddStretch(S, std::min(S + kBlockWords, p_.end), StretchKind::kLead, seg.index, nullptr);
    seg.data_start = seg.data_end = seg.end = p_.stretches.back().end;
    if (seg.data_start < p_.end) {
      seg.data = AddStretch(seg.data_start, p_.end, StretchKind::kData, seg.index, nullptr);
      seg.data_end = seg.end = p_.end;
    }
    seg.lead_value = *At(seg.start);
    // Kept so that Summarise reports the missing end instead of calling the segment never played.
    unterminated_ = seg.index;
    p_.segments.push_back(seg);
  }

  // Follows the end fields from the first stretch until the path comes back
  // to a stretch it has played or leads nowhere.
  void Walk() {
    auto& st = p_.stretches;
    if (st.empty()) return;
    // The walk stops at the first stretch it meets again, so the loop ends whatever the end fields
    // say.
    std::vector<bool> seen(st.size(), false);
    int cur = 0;
    std::string stop;
    int64_t stop_word = p_.first;
    bool left_range = false;
    for (;;) {
      if (seen[static_cast<size_t>(cur)]) {
        p_.returns_to = st[static_cast<size_t>(cur)].segment;
        break;
      }
      seen[static_cast<size_t>(cur)] = true;
      Stretch& s = st[static_cast<size_t>(cur)];
      s.reached = true;
      Segment& seg = p_.segments[static_cast<size_t>(s.segment)];
      if (!seg.reached) {
        seg.reached = true;
        p_.play_order.push_back(seg.index);
      }
      // Each end once, its repeats used up: the segments in the order they play.
      const PlayStep step = NextStretch(p_, cur, s.fields.repeat, false);
      if (step.to < 0) {
        if (s.has_end) {
          stop_word = CommandRow(s.end, 2);
          left_range = !im_.Holds(step.word);
          stop = "stops at the end field at word " + Thousands(stop_word) + ": its next block " + Thousands(s.fields.next_block) +
                 " (word " + Thousands(step.word) + ") is " + (left_range ? "outside the decoded words" : "the start of no stretch");
        } else {
          stop_word = s.end;
          stop = "runs off at word " + Thousands(s.end) + " with no end field to send it on";
        }
        break;
      }
      cur = step.to;
    }
    for (Segment& seg : p_.segments) {
      if (seg.leaving < 0) continue;
      const Stretch& leave = st[static_cast<size_t>(seg.leaving)];
      if (!leave.has_end) continue;
      const int t = NextStretch(p_, seg.leaving, leave.fields.repeat, false).to;
      if (t >= 0) seg.next_segment = st[static_cast<size_t>(t)].segment;
    }
    const int start_segment = st[0].segment;
    if (p_.returns_to == start_segment) return;
    if (p_.returns_to >= 0) {
      // The loop is the play order from returns_to on: with order 0, 1, 2 and a return to 1,
      // segment 0 is left out and 1 and 2 are listed.
      std::string loop;
      for (int k : p_.play_order) {
        const Segment& seg = p_.segments[static_cast<size_t>(k)];
        if (k == p_.returns_to || !loop.empty()) loop += (loop.empty() ? "" : ", ") + std::to_string(SegmentNumber(seg.index));
      }
      // Maybe an introduction played once on purpose; worth knowing, not wrong.
      Add(FindingKind::kNeverReturns, p_.segments[static_cast<size_t>(p_.returns_to)].start,
          "the chain never returns to segment " + std::to_string(SegmentNumber(start_segment)) + ": it keeps looping over segments " +
              loop,
          false);
    } else {
      // No error when the path left the decoded words: its target may lie in memory that this
      // image does not cover.
      Add(FindingKind::kNeverReturns, stop_word,
          "the chain never returns to segment " + std::to_string(SegmentNumber(start_segment)) + ": the play path " + stop,
          !left_range);
    }
  }

  // Every next and loop block must be where a stretch starts.
  void CheckEnds() {
    for (const Stretch& s : p_.stretches) {
      if (!s.has_end) continue;
      for (const bool loop : {false, true}) {
        const uint32_t block = loop ? s.fields.loop_block : s.fields.next_block;
        const int64_t target = int64_t{block} * kBlockWords;
        if (p_.StretchStartingAt(target) >= 0) continue;
        std::string where;
        // The stretches lie end to end from the first word, so a decoded word inside none of them
        // can only be past the last one.
        const int inside = p_.StretchAt(target);
        if (inside >= 0) {
          const Stretch& in = p_.stretches[static_cast<size_t>(inside)];
          where = ", inside the " + std::string(KindName(in.kind)) + " of segment " + std::to_string(SegmentNumber(in.segment)) +
                  " (words " + Thousands(in.start) + " to " + Thousands(in.end - 1) + ")";
        } else if (!im_.Holds(target)) {
          where = ", outside the decoded words";
        } else {
          where = ", past the last stretch";
        }
        // An error only if the walk reached this stretch and the target was decoded; an end that
        // is never played, or a target outside the image, gives a note.
        Add(FindingKind::kPointsNowhere, CommandRow(s.end, 2),
            std::string(loop ? "loop" : "next") + " block " + Thousands(block) + " of the end field at word " +
                Thousands(CommandRow(s.end, 2)) + " points at word " + Thousands(target) + ", the start of no stretch" + where,
            s.reached && im_.Holds(target));
      }
    }
  }

  // Side nibbles in sample lanes of data rows that are no command rows:
  // values above 4095, which the card would read as fields. Words 3 and 11
  // carry the marker nibbles and are taken as markers.
  void CheckLanes() {
    for (Stretch& s : p_.stretches) {
      // From the first command row on, the top nibbles are fields and not sample overflow, so the
      // lane check stops there. Markers are gathered from every row and every kind of stretch.
      const int64_t fields_from = s.has_end ? CommandRow(s.end, 2) : s.end;
      int64_t count[kChannels] = {};
      int64_t first[kChannels];
      std::fill(std::begin(first), std::end(first), -1);
      for (int64_t row = s.start; row + kRowWords <= s.end; row += kRowWords) {
        const uint16_t* r = At(row);
        const uint8_t m1 = Nib(r[kMarkerWords[0]]), m2 = Nib(r[kMarkerWords[1]]);
        if (m1 != 0 || m2 != 0) {
          ++s.marker_rows;
          if (s.markers.size() < kMaxMarkersKept) s.markers.push_back({row, m1, m2});
        }
        if (s.kind != StretchKind::kData || row >= fields_from) continue;
        // ORing the row shows in one test whether any word has top bits set. A row with markers
        // alone gets past it, and the loop below then skips its marker words.
        uint16_t side = 0;
        for (int i = 0; i < kRowWords; ++i) side |= r[i];
        if ((side & kSideMask) == 0) continue;
        for (int c = 0; c < kChannels; ++c) {
          for (int word : {kLanes[c].first, kLanes[c].second}) {
            if (IsMarkerWord(word) || (r[word] & kSideMask) == 0) continue;
            if (count[c]++ == 0) first[c] = row + word;
          }
        }
      }
      for (int c = 0; c < kChannels; ++c) {
        if (count[c] == 0) continue;
        Add(FindingKind::kAbove4095, first[c],
            "channel " + std::to_string(c + 1) + " holds " + Thousands(count[c]) + " value" + (count[c] == 1 ? "" : "s") +
                " above 4095 in the data of segment " + std::to_string(SegmentNumber(s.segment)) + " (first at word " +
                Thousands(first[c]) + "); the card reads their top bits as field bits",
            true);
      }
    }
  }

  void Summarise() {
    // With no ends at all, only the missing program is reported here, even if Place made an
    // unterminated segment of the data.
    if (ends_.empty()) {
      Add(FindingKind::kNoProgram, p_.first,
          "no end field in words " + Thousands(p_.first) + " to " + Thousands(p_.end - 1) + ": the memory holds no waveform program",
          true);
    } else if (unterminated_ >= 0) {
      const Segment& seg = p_.segments[static_cast<size_t>(unterminated_)];
      Add(FindingKind::kEndMissing, seg.start,
          "words " + Thousands(seg.start) + " to " + Thousands(p_.end - 1) + " hold data but no end field follows before " +
              (p_.end == kMemoryWords ? std::string("the memory ends") : "word " + Thousands(p_.end)),
          seg.reached);
    }
    for (const Segment& seg : p_.segments) {
      if (seg.reached || seg.index == unterminated_) continue;
      Add(FindingKind::kNotPlayed, seg.start,
          "segment " + std::to_string(SegmentNumber(seg.index)) + " (words " + Thousands(seg.start) + " to " + Thousands(seg.end - 1) +
              ") is never played: no next block leads to it",
          false);
    }
  }

  const uint16_t* At(int64_t word) const { return im_.words.data() + (word - im_.first); }

  const MemoryImage& im_;
  Program p_;
  std::vector<End> ends_;
  bool truncated_ = false;
  int unterminated_ = -1;
};

}  // namespace

Program Decode(const MemoryImage& image) {
  MemoryImage aligned;
  const MemoryImage* im = &image;
  // Whole blocks only: the layout places every stretch on block boundaries.
  if (image.first % kBlockWords != 0 || image.words.size() % kBlockWords != 0) {
    // The start is rounded up and the end down. With blocks of 64 words, first = 100 and 300 words
    // become 128 to 384: 256 words copied from offset 28. If no whole block is left, aligned stays
    // empty and the program has no segments.
    aligned.first = (image.first + kBlockWords - 1) / kBlockWords * kBlockWords;
    const int64_t end = image.end() / kBlockWords * kBlockWords;
    if (end > aligned.first)
      aligned.words.assign(image.words.begin() + (aligned.first - image.first),
                           image.words.begin() + (end - image.first));
    im = &aligned;
  }
  Program p = Decoder(*im).Run();
  return p;
}

// channel counts from 1, and a number out of range gives an empty result. The range is cut to the
// image and read in whole rows from start, which must be the first word of a row for the lanes to
// match. Each row gives two samples, the lane's first word and then its second, without their top
// bits.
std::vector<uint16_t> ChannelSamples(const MemoryImage& image, int64_t start, int64_t end, int channel) {
  std::vector<uint16_t> out;
  if (channel < 1 || channel > kChannels) return out;
  start = std::max(start, image.first);
  end = std::min(end, image.end());
  const Lane lane = LaneOf(channel);
  for (int64_t row = start; row + kRowWords <= end; row += kRowWords) {
    out.push_back(image.at(row + lane.first) & kSampleMask);
    out.push_back(image.at(row + lane.second) & kSampleMask);
  }
  return out;
}

// The same samples for all channels in one pass, channel 1 at index 0. The vectors are sized
// beforehand, two samples a row; a reversed range counts as no rows.
std::array<std::vector<uint16_t>, 8> AllChannelSamples(const MemoryImage& image, int64_t start, int64_t end) {
  std::array<std::vector<uint16_t>, 8> out;
  start = std::max(start, image.first);
  end = std::min(end, image.end());
  const int64_t rows = std::max<int64_t>(0, (end - start) / kRowWords);
  for (auto& v : out) v.resize(static_cast<size_t>(2 * rows));
  const uint16_t* w = image.words.data() + (start - image.first);
  for (int64_t k = 0; k < rows; ++k, w += kRowWords) {
    for (int c = 0; c < kChannels; ++c) {
      out[c][static_cast<size_t>(2 * k)] = w[kLanes[c].first] & kSampleMask;
      out[c][static_cast<size_t>(2 * k + 1)] = w[kLanes[c].second] & kSampleMask;
    }
  }
  return out;
}

// One byte per row, so half as many entries as a channel has samples: nibbles 3 and 5 become 0x35.
std::vector<uint8_t> RowMarkerNibbles(const MemoryImage& image, int64_t start, int64_t end) {
  std::vector<uint8_t> out;
  start = std::max(start, image.first);
  end = std::min(end, image.end());
  for (int64_t row = start; row + kRowWords <= end; row += kRowWords)
    out.push_back(static_cast<uint8_t>((Nib(image.at(row + kMarkerWords[0])) << 4) | Nib(image.at(row + kMarkerWords[1]))));
  return out;
}

}  // namespace kv6420::core
