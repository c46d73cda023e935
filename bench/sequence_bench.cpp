// Sequences on a simulated card, each beside its limit:
//   load/...     the card's bus time for a full-memory eight-channel chain,
//                against words written x the bus time of one word write
//                (counter bus_ratio; target <= 1.05), beside
//                kv6420_CreateSegments called once per channel;
//   update/...   bus accesses for new repeat counts of 1,000 segments
//                (counter accesses_per_segment: n + 91 reads a segment of
//                n samples, and each changed word written and read back;
//                target <= 2 x 96 for these 64-sample segments), beside
//                kv6420_UpdateSegmentCmds;
//   host/...     checking and composing 16 Mi words on the host against a
//                plain copy of the image (compare the times; target <= 3x);
//   readback/... the full-memory chain read back as a sequence, beside
//                reading its words as one image (the bus reads alone);
//   preview/...  what the tester's preview does on every edit of 32,768
//                short segments that each repeat 16,383 times: the length
//                of one pass (walked to 64 Mi samples to say how long the
//                cut one is) beside the 4 Mi samples rendered.
// Run: build/bench/sequence_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/full_memory.h"
#include "core/sequence.h"
#include "core/session.h"
#include "kv6420.h"
#include "kv6420_sim.h"
#include "memory_layout.h"

namespace {

using namespace kv6420::core;
using kv6420::layout::kMemoryWords;

using kv6420::bench::FullMemory;
using kv6420::bench::kFullSamples;
using kv6420::bench::kFullSegments;

// Shared by the load and update benchmarks, so the card's memory carries over from one to the
// next. Some callers ignore the returned session and need only the open card for their direct
// kv6420_ calls. The session is never deleted, so no destructor runs at exit.
Session& OpenSession() {
  static Session* session = [] {
    if (kv6420_sim_configure("cards=1") != 0) std::abort();
    auto* s = new Session;
    if (s->Open(1) != 0) std::abort();
    return s;
  }();
  return *session;
}

// Built on the first call and then reused. Callers fetch it before their timed loop so that
// building it is not measured.
const ResolvedSequence& FullResolved() {
  static const ResolvedSequence r = ResolveSequence(FullMemory());
  return r;
}

// The simulated card counts bus time only where it sees every access (it
// otherwise lets the library write its memory directly): while recording.
// The record is cleared as work goes on, to keep it small.
struct Counted {
  // Recording is a global switch, not a count, so these objects must not nest: the inner one's
  // destructor would stop recording for the outer one.
  Counted() {
    kv6420_sim_record(1);
    kv6420_sim_trace_clear();
  }
  ~Counted() {
    kv6420_sim_trace_clear();
    kv6420_sim_record(0);
  }
};

double WordWriteNs() {
  OpenSession();
  Counted counted;
  return kv6420::bench::WordWriteNs();
}

void LoadSequence(benchmark::State& state) {
  Session& session = OpenSession();
  const ResolvedSequence& r = FullResolved();
  const double word_ns = WordWriteNs();
  uint64_t bus = 0;
  for (auto _ : state) {
    // Lives for one iteration. The bus time is read below while it is still in scope, and its
    // destructor then empties the trace and stops recording.
    Counted counted;
    const uint64_t t0 = kv6420_sim_bus_time_ns(1);
    // The progress callback ignores its arguments and serves only to empty the trace during the
    // load. The measurement relies on the bus clock running on through these clears.
    session.LoadSequence(1, r, [](int64_t, int64_t) { kv6420_sim_trace_clear(); });
    bus += kv6420_sim_bus_time_ns(1) - t0;
  }
  const double words = static_cast<double>(r.words());
  state.counters["words"] = words;
  state.counters["bus_s"] = static_cast<double>(bus) / static_cast<double>(state.iterations()) * 1e-9;
  // Average bus nanoseconds per load divided by the cost of writing each word of the sequence
  // once. A value of 1.0 would mean no bus time beyond those writes; 1.05 means 5% more.
  state.counters["bus_ratio"] = static_cast<double>(bus) / static_cast<double>(state.iterations()) / (words * word_ns);
}
// The fixed iteration count overrides the minimum running time, so that option does not lengthen
// this row.
BENCHMARK(LoadSequence)->Name("load/session_sequence")->Unit(benchmark::kMillisecond)->Iterations(2);

void CreateSegmentsPerChannel(benchmark::State& state) {
  OpenSession();
  const ResolvedSequence& r = FullResolved();
  const double word_ns = WordWriteNs();
  uint64_t bus = 0;
  for (auto _ : state) {
    Counted counted;
    const uint64_t t0 = kv6420_sim_bus_time_ns(1);
    // One call per channel, with mask 1 << c running from 0x01 to 0x80. The descriptors are
    // rebuilt each time because their sample pointers change; they point into r, which stays alive
    // for the whole program. Building them adds to the wall time but not to the bus time.
    for (int c = 0; c < 8; ++c) {
      kv6420_sim_trace_clear();
      std::vector<SegmentDescriptor> d(r.segments.size());
      for (size_t i = 0; i < d.size(); ++i) {
        const ResolvedSegment& s = r.segments[i];
        d[i] = {static_cast<int32_t>(i), s.channels[static_cast<size_t>(c)].data(), static_cast<uint32_t>(s.samples),
                static_cast<int32_t>(s.repeat), s.lead, s.trail, s.trigger ? 1 : 0, s.next};
      }
      kv6420_CreateSegments(1, 1u << c, static_cast<uint32_t>(d.size()), d.data());
    }
    bus += kv6420_sim_bus_time_ns(1) - t0;
  }
  const double words = static_cast<double>(r.words());
  state.counters["words"] = words;
  state.counters["bus_s"] = static_cast<double>(bus) / static_cast<double>(state.iterations()) * 1e-9;
  // Divides by the words of the whole eight-channel image, not of one channel, so this ratio
  // compares directly with that of load/session_sequence.
  state.counters["bus_ratio"] = static_cast<double>(bus) / static_cast<double>(state.iterations()) / (words * word_ns);
}
BENCHMARK(CreateSegmentsPerChannel)->Name("load/CreateSegments_once_per_channel")->Unit(benchmark::kMillisecond)->Iterations(1);

// 1,000 segments of 64 samples, loaded once; each run gives them new repeat counts.
Sequence Thousand() {
  Sequence seq;
  for (int i = 0; i < 1000; ++i) {
    SequenceSegment s;
    s.name = "s" + std::to_string(i);
    s.samples = 64;
    // Odd segments are triggered, so the update rows cover 500 segments of each sort.
    s.trigger = i % 2 == 1;
    s.channels[0].kind = ChannelSource::Kind::kShape;
    seq.segments.push_back(std::move(s));
  }
  return seq;
}

// Returns the accesses recorded since the last clear and empties the trace, so a second call
// straight after gives 0. Call it before recording is switched off.
size_t Accesses() {
  const size_t n = kv6420_sim_trace_size();
  kv6420_sim_trace_clear();
  return n;
}

void UpdateRepeats(benchmark::State& state) {
  Session& session = OpenSession();
  Sequence seq = Thousand();
  // Runs before recording starts, so the initial load adds nothing to the access count.
  session.LoadSequence(1, seq);
  int round = 0;
  size_t accesses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // Each round shifts every count by 7 modulo 16,384, so no segment keeps its previous value and
    // each update has real changes to write. In round 1, segment 0 gets 7 and segment 999 gets
    // 1,006.
    for (size_t i = 0; i < seq.segments.size(); ++i) seq.segments[i].repeat = (round * 7 + static_cast<int>(i)) % 16384;
    const ResolvedSequence r = ResolveSequence(seq);
    // Recording starts after the sequence is resolved and just before the timed call, so both the
    // time and the trace cover UpdateSequence alone.
    kv6420_sim_record(1);
    kv6420_sim_trace_clear();
    state.ResumeTiming();
    session.UpdateSequence(1, r);
    state.PauseTiming();
    accesses += Accesses();
    kv6420_sim_record(0);
    // The timer must be running again when the iteration ends, because the next one begins by
    // pausing it.
    state.ResumeTiming();
  }
  state.counters["accesses_per_segment"] =
      static_cast<double>(accesses) / static_cast<double>(state.iterations()) / static_cast<double>(seq.segments.size());
}
BENCHMARK(UpdateRepeats)->Name("update/session_repeats_1000")->Unit(benchmark::kMillisecond);

void UpdateSegmentCmds(benchmark::State& state) {
  OpenSession();
  Sequence seq = Thousand();
  const ResolvedSequence r = ResolveSequence(seq);
  std::vector<SegmentDescriptor> d(r.segments.size());
  int round = 0;
  size_t accesses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (size_t i = 0; i < d.size(); ++i) {
      const ResolvedSegment& s = r.segments[i];
      // The length passed here is in words, 8 x 64 = 512, whereas the descriptors for
      // kv6420_CreateSegments above carry the sample count. The sample pointer is null because
      // only the commands are rewritten.
      d[i] = {static_cast<int32_t>(i), nullptr, static_cast<uint32_t>(8 * s.samples),
              (round * 7 + static_cast<int32_t>(i)) % 16384, s.lead, s.trail, s.trigger ? 1 : 0, s.next};
    }
    kv6420_sim_record(1);
    kv6420_sim_trace_clear();
    state.ResumeTiming();
    kv6420_UpdateSegmentCmds(1, 0, static_cast<uint32_t>(d.size()), d.data());
    state.PauseTiming();
    accesses += Accesses();
    kv6420_sim_record(0);
    state.ResumeTiming();
  }
  state.counters["accesses_per_segment"] =
      static_cast<double>(accesses) / static_cast<double>(state.iterations()) / static_cast<double>(d.size());
}
BENCHMARK(UpdateSegmentCmds)->Name("update/UpdateSegmentCmds_1000")->Unit(benchmark::kMillisecond);

// ---- host work on 16 Mi words

void CheckAndCompose(benchmark::State& state) {
  const Sequence seq = FullMemory();
  for (auto _ : state) {
    ResolvedSequence r;
    // CheckSequence fills r as it checks, and ComposeImage then builds the image from it, so the
    // order is fixed. Both results are created anew in each iteration, so their allocation and
    // release count towards the time.
    const std::vector<Problem> problems = CheckSequence(seq, &r);
    MemoryImage image = ComposeImage(r);
    benchmark::DoNotOptimize(image.words.data());
    benchmark::DoNotOptimize(problems.size());
  }
  // All four host rows report the size of the full image, 33,554,432 bytes per iteration, so their
  // byte rates compare as directly as their times.
  state.SetBytesProcessed(state.iterations() * kMemoryWords * 2);
}
BENCHMARK(CheckAndCompose)->Name("host/check_and_compose_16Mi")->Unit(benchmark::kMillisecond);

// The checking share of the row above; the sequence is resolved into r but no image is built.
void CheckOnly(benchmark::State& state) {
  const Sequence seq = FullMemory();
  for (auto _ : state) {
    ResolvedSequence r;
    const std::vector<Problem> problems = CheckSequence(seq, &r);
    benchmark::DoNotOptimize(r.segments.data());
  }
  state.SetBytesProcessed(state.iterations() * kMemoryWords * 2);
}
BENCHMARK(CheckOnly)->Name("host/check_16Mi")->Unit(benchmark::kMillisecond);

void ComposeOnly(benchmark::State& state) {
  const ResolvedSequence& r = FullResolved();
  for (auto _ : state) {
    MemoryImage image = ComposeImage(r);
    benchmark::DoNotOptimize(image.words.data());
  }
  state.SetBytesProcessed(state.iterations() * kMemoryWords * 2);
}
BENCHMARK(ComposeOnly)->Name("host/compose_16Mi")->Unit(benchmark::kMillisecond);

void PlainCopy(benchmark::State& state) {
  const MemoryImage image = ComposeImage(FullResolved());
  for (auto _ : state) {
    // Copy construction allocates a new buffer each time, so the limit includes the cost of fresh
    // memory, as composing a new image does.
    std::vector<uint16_t> copy(image.words);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * kMemoryWords * 2);
}
BENCHMARK(PlainCopy)->Name("host/plain_copy_16Mi")->Unit(benchmark::kMillisecond);

// ---- read back

void ReadBack(benchmark::State& state) {
  Session& session = OpenSession();
  session.LoadSequence(1, FullResolved());
  for (auto _ : state) benchmark::DoNotOptimize(session.ReadSequence(1).sequence.segments.size());
  state.SetBytesProcessed(state.iterations() * kMemoryWords * 2);
}
BENCHMARK(ReadBack)->Name("readback/session_sequence_16Mi")->Unit(benchmark::kMillisecond);

void ReadImageAlone(benchmark::State& state) {
  Session& session = OpenSession();
  session.LoadSequence(1, FullResolved());
  for (auto _ : state) benchmark::DoNotOptimize(session.ReadImage(1, 0, kMemoryWords).words.data());
  state.SetBytesProcessed(state.iterations() * kMemoryWords * 2);
}
BENCHMARK(ReadImageAlone)->Name("readback/read_image_16Mi")->Unit(benchmark::kMillisecond);

}  // namespace

// The reader on a file of 32,768 segments of 64 values each: Qt's parse and
// the one scan for segment lines and keys given twice.
void ParseManySegments(benchmark::State& state) {
  std::string json = R"({"format": "kv6420-sequence", "version": 1, "segments": [)";
  for (int i = 0; i < 32768; ++i) {
    json += (i ? ",\n" : "\n") + std::string(R"({"name": "s)") + std::to_string(i) + R"(", "repeat": 1, "channels": {"1": {"values": [)";
    for (int k = 0; k < 64; ++k) json += (k ? "," : "") + std::to_string((i + k) % 4096);
    json += R"(]}, "2": {"shape": "sine", "cycles": 1}}})";
  }
  const QByteArray bytes = QByteArray::fromStdString(json + "]}");
  for (auto _ : state) {
    std::vector<kv6420::core::Problem> problems;
    benchmark::DoNotOptimize(kv6420::core::ParseSequenceJson(bytes, "/tmp", {}, &problems));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(ParseManySegments)->Name("host/parse_32768_segments")->Unit(benchmark::kMillisecond);

// 32,768 segments of 8 samples, each repeated 16,383 times: the pass is far
// longer than any render, so its length is walked to the limit.
const ResolvedSequence& ManyRepeats() {
  static const ResolvedSequence r = [] {
    Sequence seq;
    for (int i = 0; i < 32768; ++i) {
      SequenceSegment s;
      s.name = "s" + std::to_string(i);
      s.samples = 8;
      s.repeat = 16383;
      seq.segments.push_back(std::move(s));
    }
    return ResolveSequence(seq);
  }();
  return r;
}

void PreviewLengthOfManyRepeats(benchmark::State& state) {
  const ResolvedSequence& r = ManyRepeats();
  for (auto _ : state) benchmark::DoNotOptimize(OnePassLength(r, {}, 4 << 20));
}
BENCHMARK(PreviewLengthOfManyRepeats)->Name("preview/one_pass_length_32768x16384")->Unit(benchmark::kMillisecond);

void PreviewRenderOfManyRepeats(benchmark::State& state) {
  const ResolvedSequence& r = ManyRepeats();
  for (auto _ : state) benchmark::DoNotOptimize(RenderSequence(r, 4 << 20));
}
BENCHMARK(PreviewRenderOfManyRepeats)->Name("preview/render_4Mi_32768x16384")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
