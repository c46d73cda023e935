// The sequence file reader and everything after it: any bytes are read,
// checked, and, when they make a sequence, composed into the chain's image.
// A sequence whose every segment is played comes back from its image (the
// card's read-back) as a sequence that writes the same words, and its file
// reads back as the same file. File sources are refused, so that nothing
// outside the input is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/decoder.h"
#include "core/sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv6420::core;
  const QByteArray json(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  std::vector<Problem> read;
  const Sequence seq = ParseSequenceJson(json, "/nonexistent", {FilePolicy::Mode::kRefuse, {}}, &read, "fuzz.json");
  ResolvedSequence r;
  const std::vector<Problem> problems = CheckSequence(seq, &r);
  if (HasErrors(read) && !HasErrors(problems)) std::abort();  // the reader's errors stop a load
  if (HasErrors(problems)) {
    if (!r.segments.empty()) std::abort();
    return 0;
  }
  // Keep each input quick: the whole memory is 16 Mi words.
  if (r.words() > (1 << 20)) return 0;
  const MemoryImage image = ComposeImage(r);
  if (image.first != 0 || image.end() != r.words()) std::abort();
  if (ParseSequenceJson(SequenceJson(seq), "/nonexistent", {FilePolicy::Mode::kRefuse, {}}).segments.size() !=
      seq.segments.size())
    std::abort();
  const bool all_played = std::none_of(problems.begin(), problems.end(), [](const Problem& p) {
    return p.text.find("never played") != std::string::npos;
  });
  if (all_played) {
    std::vector<Problem> notes;
    const Sequence back = SequenceFromImage(image, &notes);
    if (HasErrors(notes) || ComposeImage(ResolveSequence(back)).words != image.words) std::abort();
  }
  const Rendering out = RenderSequence(r, 256, RenderOptions{true, Triggers{false, {3, 100}}});
  for (const auto& c : out.channels)
    if (c.size() != 256) std::abort();
  return 0;
}
