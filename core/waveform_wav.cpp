// WAV files, read and written with libsndfile.
#include "core/waveform_files.h"

#include <sndfile.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "core/waveform_files_internal.h"
#include "file_replace.h"

namespace kv6420::core {

using namespace internal;

namespace {

// 17 significant digits are enough to tell any two doubles apart, so a value just beside a whole
// number does not print as that whole number.
std::string Number(double v) { return Format("%.17g", v); }

// --- WAV ---------------------------------------------------------------

struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

// This is the size of a sample in the file, not of the type it is read into: 24-bit samples take 3
// bytes here although they are read as int.
int BytesPerSample(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 0;  // compressed: no fixed size
  }
}

// libsndfile shortens a WAV whose data chunk runs past the end of the file
// to what is there; the header's own size tells that it was cut.
std::string TruncationError(SNDFILE* f, const SF_INFO& info) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int bytes = BytesPerSample(info.format);
  // An empty string means that no cut was found or that none can be shown. Without a fixed sample
  // size, the data length cannot be compared with the frame count.
  if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || bytes == 0) return {};
  SF_CHUNK_INFO want{};
  std::memcpy(want.id, "data", 4);
  want.id_size = 4;
  SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(f, &want);  // owned by the file
  SF_CHUNK_INFO got{};
  // Without a data chunk whose size can be read there is nothing to compare, so the file is let
  // through.
  if (it == nullptr || sf_get_chunk_size(it, &got) != SF_ERR_NO_ERROR) return {};
  const unsigned long long frame_bytes = static_cast<unsigned long long>(bytes) * static_cast<unsigned>(info.channels);
  const unsigned long long present = static_cast<unsigned long long>(info.frames) * frame_bytes;
  // A 16-bit stereo frame takes 4 bytes. If the header declares 4000 data bytes and 900 frames are
  // present, 4000 exceeds 3600 and the message says 1000 declared, 900 held.
  if (got.datalen <= present) return {};
  return Format("truncated: the header declares %llu frames, the file holds %lld "
                "(a file written to a pipe has no true length: rewrite it with sox IN.wav OUT.wav)",
                got.datalen / frame_bytes, static_cast<long long>(info.frames));
}

// Converts `frames` interleaved frames of C channels to codes in one array
// per channel. Says false when `code` refused a sample (a negative code).
template <int C, typename T, typename CodeFn>
bool Spread(const T* in, size_t frames, uint16_t* const* out, size_t at, CodeFn& code) {
  // The loop does not stop at a refused sample but gathers the verdict in `ok`, which keeps the
  // inner loop free of an early exit. The -1 stored as 65535 does no harm, as ReadAllFrames
  // discards all the codes when this returns false.
  bool ok = true;
  for (int c = 0; c < C; ++c) {
    uint16_t* to = out[c] + at;
    for (size_t i = 0; i < frames; ++i) {
      // In a stereo buffer, frame 2 of the second channel is in[2 * 2 + 1], the sixth sample.
      const int v = code(in[i * C + c]);
      ok &= v >= 0;
      to[i] = static_cast<uint16_t>(v);
    }
  }
  return ok;
}

// Turns the channel count into a template argument, so each loop is compiled with a fixed stride.
// Every count outside 1 to 7 runs as 8, so the caller must have checked the range, as ReadWavFd
// does.
template <typename T, typename CodeFn>
bool SpreadChannels(int channels, const T* in, size_t frames, uint16_t* const* out, size_t at, CodeFn& code) {
  switch (channels) {
    case 1: return Spread<1>(in, frames, out, at, code);
    case 2: return Spread<2>(in, frames, out, at, code);
    case 3: return Spread<3>(in, frames, out, at, code);
    case 4: return Spread<4>(in, frames, out, at, code);
    case 5: return Spread<5>(in, frames, out, at, code);
    case 6: return Spread<6>(in, frames, out, at, code);
    case 7: return Spread<7>(in, frames, out, at, code);
    default: return Spread<8>(in, frames, out, at, code);
  }
}

// 16-bit samples to codes: s / 16 + 2048 rounded down.
struct Int16FullScale {
  // The shift rounds down where a division would round toward zero: -1 gives 2047, not 2048. The
  // ends -32768 and 32767 give 0 and 4095, so no sample needs clipping or is refused.
  int operator()(short s) const { return (s >> 4) + kMidCode; }
};

// The commonest file, 16-bit with all eight channels, is spread eight frames
// at a time: eight loads, a transpose in registers and eight stores, where
// the plain loop makes a store per sample across eight arrays.
bool SpreadChannels(int channels, const short* in, size_t frames, uint16_t* const* out, size_t at,
                    Int16FullScale& code) {
  // Counts the frames done by the vector loop; the plain loop at the end takes over from there.
  size_t i = 0;
#if defined(__SSE2__)
  // With eight channels of 16 bits, one frame fills one 128-bit register exactly, which the
  // transpose depends on.
  if (channels == 8) {
    const __m128i mid = _mm_set1_epi16(kMidCode);
    for (; i + 8 <= frames; i += 8) {
      __m128i r[8];
      // r[k] holds the codes of frame i + k, channels 0 to 7 in order. The arithmetic shift and
      // the addition do the work of Int16FullScale, and the sums, 0 to 4095, fit in 16 bits.
      for (int k = 0; k < 8; ++k)
        r[k] = _mm_add_epi16(_mm_srai_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (i + k) * 8)), 4), mid);
      __m128i a[8], b[8];
      // Pairs neighbouring frames: a[0] holds channels 0 to 3 of frames 0 and 1, with the two
      // frames' codes side by side for each channel, and a[1] holds channels 4 to 7.
      for (int k = 0; k < 4; ++k) {
        a[2 * k] = _mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]);
        a[2 * k + 1] = _mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]);
      }
      // Joins the pairs into fours: b[0] holds frames 0 to 3 of channel 0, then of channel 1. b[1]
      // to b[3] do the same for channels 2 to 7, and b[4] to b[7] for frames 4 to 7.
      for (int k = 0; k < 2; ++k) {
        b[4 * k] = _mm_unpacklo_epi32(a[4 * k], a[4 * k + 2]);
        b[4 * k + 1] = _mm_unpackhi_epi32(a[4 * k], a[4 * k + 2]);
        b[4 * k + 2] = _mm_unpacklo_epi32(a[4 * k + 1], a[4 * k + 3]);
        b[4 * k + 3] = _mm_unpackhi_epi32(a[4 * k + 1], a[4 * k + 3]);
      }
      // b[k] and b[k + 4] hold the two halves of the same two channels. Their low halves make
      // eight frames of channel 2k and their high halves eight of channel 2k + 1. The stores are
      // unaligned because a channel's start may lie at any sample.
      for (int k = 0; k < 4; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[2 * k] + at + i), _mm_unpacklo_epi64(b[k], b[k + 4]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[2 * k + 1] + at + i), _mm_unpackhi_epi64(b[k], b[k + 4]));
      }
    }
  }
#endif
  // The explicit <short> selects the template; without it this overload would call itself without
  // end. It converts whatever is left: everything when there are not eight channels or no SSE2,
  // otherwise fewer than 8 frames, such as 1 of 1001.
  return SpreadChannels<short>(channels, in + i * static_cast<size_t>(channels), frames - i, out, at + i, code);
}

// Reads every frame through one libsndfile read call of sample type T and
// converts each sample with `code`, which gives the card code or, for a
// sample it refuses, a negative number; `refusal(sample)` then tells why.
template <typename T, typename ReadFn, typename CodeFn, typename WhyFn>
bool ReadAllFrames(SNDFILE* f, WaveformFileData& data, ReadFn read, CodeFn code, WhyFn refusal) {
  // The caller must have set channels and frames in the report, as both the buffer and the block
  // of codes are sized from them.
  const int channels = data.report.channels;
  const size_t frames = data.report.frames;
  constexpr size_t kChunkFrames = 4096;
  std::vector<T> buffer(kChunkFrames * static_cast<size_t>(channels));
  uint16_t* const codes = data.Allocate();
  uint16_t* out[kMaxFileChannels];
  // Channel c starts c * frames codes into the block, the layout that WaveformFileData::channel
  // reads.
  for (int c = 0; c < channels; ++c) out[c] = codes + static_cast<size_t>(c) * frames;
  size_t done = 0;
  while (done < frames) {
    const sf_count_t want = static_cast<sf_count_t>(std::min(kChunkFrames, frames - done));
    const sf_count_t got = read(f, buffer.data(), want);
    // A read may return fewer frames than asked for, and the loop simply goes on from there. Only
    // a read that brings nothing before the last frame refuses the file.
    if (got <= 0) {
      data.Refuse(Format("the file ends after %zu of its %zu frames", done, frames));
      return false;
    }
    if (!SpreadChannels(channels, buffer.data(), static_cast<size_t>(got), out, done, code)) [[unlikely]] {
      // Spread goes channel by channel, so the first refused sample in file order is searched for
      // again here. The search needs no bound because some sample in this chunk was refused. In a
      // stereo file with 4096 frames done, k = 5 is reported as frame 4099, channel 2.
      size_t k = 0;
      while (code(buffer[k]) >= 0) ++k;
      data.Refuse(Format("frame %zu, channel %zu: ", done + k / static_cast<size_t>(channels) + 1,
                         k % static_cast<size_t>(channels) + 1) + refusal(buffer[k]));
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

std::string RawRangeWhy(long long v) { return Format("raw sample %lld lies outside 0..4095", v); }

// Gives -1 for a value out of range, the sign by which ReadAllFrames knows a refused sample;
// RawRangeWhy then words the reason.
int RawCode(long long v) { return v >= 0 && v <= kMaxCode ? static_cast<int>(v) : -1; }

template <typename T>
bool ReadFloatSamples(SNDFILE* f, sf_count_t (*read)(SNDFILE*, T*, sf_count_t), SampleScaling scaling,
                      WaveformFileData& data) {
  if (scaling == SampleScaling::kFullScale) {
    // The converter counts straight into the report through this reference, so FinishReport finds
    // the total there.
    size_t& clipped = data.report.clipped;
    return ReadAllFrames<T>(f, data, read, [&](T x) { return FullScaleCode(x, clipped); },
                            [](T) { return std::string("sample is not a number"); });
  }
  // The range is tested before the cast to int, since casting a value that int cannot hold is
  // undefined. NaN fails the first comparison and is refused as well.
  return ReadAllFrames<T>(
      f, data, read,
      [](T x) { return x >= 0 && x <= kMaxCode && x == static_cast<T>(static_cast<int>(x)) ? static_cast<int>(x) : -1; },
      [](T x) {
        // Infinity equals its own floor, so without isfinite it would be called a whole number.
        // 5000 is reported as out of range, and 0.5, NaN and infinity as not whole.
        const bool whole = std::isfinite(x) && x == std::floor(x);
        return "raw sample " + Number(x) + (whole ? " lies outside 0..4095" : " is not a whole number");
      });
}

bool ReadWavSamples(SNDFILE* f, int format, SampleScaling scaling, WaveformFileData& data) {
  const int sub = format & SF_FORMAT_SUBMASK;
  const bool raw = scaling == SampleScaling::kRaw;
  if (sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16) {
    // libsndfile gives 8-bit samples shifted up to 16 bits, unsigned ones
    // made signed; the raw value is what the file stores.
    const int shift = sub == SF_FORMAT_PCM_16 ? 0 : 8;
    // A stored unsigned byte of 200 arrives as (200 - 128) * 256 = 18432; shifting down by 8 gives
    // 72, and adding 128 gives 200 again.
    const int offset = sub == SF_FORMAT_PCM_U8 ? 128 : 0;
    auto raw_value = [=](short s) { return static_cast<long long>((s >> shift) + offset); };
    // At full scale the 8-bit samples need no case of their own, as they already fill the 16-bit
    // range: the 18432 above becomes 1152 + 2048 = 3200. No sample is refused on this path, so the
    // reason can be empty.
    if (!raw)
      return ReadAllFrames<short>(f, data, sf_readf_short, Int16FullScale{}, [](short) { return std::string(); });
    return ReadAllFrames<short>(f, data, sf_readf_short, [&](short s) { return RawCode(raw_value(s)); },
                                [&](short s) { return RawRangeWhy(raw_value(s)); });
  }
  if (sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32) {
    // Read as 32-bit integers with the sample in the top bits.
    const int shift = sub == SF_FORMAT_PCM_24 ? 8 : 0;
    // A 24-bit sample sits in the upper three bytes, so shifting down by 8 restores the file's
    // signed value. A 32-bit one is used as it is.
    auto raw_value = [=](int s) { return static_cast<long long>(s >> shift); };
    // Shifting by 20 keeps the top 12 bits, rounded down, for both widths. The result is -2048 to
    // 2047, so every code lies in 0 to 4095 and none is refused.
    if (!raw)
      return ReadAllFrames<int>(f, data, sf_readf_int, [](int s) { return (s >> 20) + kMidCode; },
                                [](int) { return std::string(); });
    return ReadAllFrames<int>(f, data, sf_readf_int, [&](int s) { return RawCode(raw_value(s)); },
                              [&](int s) { return RawRangeWhy(raw_value(s)); });
  }
  // Doubles are read as doubles, since narrowing to float could round a value across the boundary
  // between two codes.
  if (sub == SF_FORMAT_DOUBLE) return ReadFloatSamples<double>(f, sf_readf_double, scaling, data);
  // Decoded samples of a compressed format are not numbers that the file stores, so there is
  // nothing to take as raw.
  if (raw && sub != SF_FORMAT_FLOAT) {
    data.Refuse("raw samples need an integer or float WAV file, not a compressed one");
    return false;
  }
  // Float files as stored; compressed ones (u-law, ADPCM, ...) as fractions
  // of full scale.
  return ReadFloatSamples<float>(f, sf_readf_float, scaling, data);
}

// libsndfile writing into memory, so that the file itself is replaced whole
// by the caller, never left half written.
struct MemoryFile {
  std::string bytes;
  // The position may lie past the end of `bytes` after a seek; MemoryWrite then fills the gap with
  // zeros.
  sf_count_t at = 0;
};
sf_count_t MemoryLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }
sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  // Any whence other than SEEK_CUR and SEEK_END counts from the start of the file.
  const sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? MemoryLength(user) : 0;
  m->at = std::max<sf_count_t>(0, base + offset);
  return m->at;
}
sf_count_t MemoryRead(void* out, sf_count_t n, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  // At or past the end this comes to 0, which tells libsndfile that there is no more to read.
  const sf_count_t have = std::clamp<sf_count_t>(MemoryLength(user) - m->at, 0, n);
  std::memcpy(out, m->bytes.data() + m->at, static_cast<size_t>(have));
  m->at += have;
  return have;
}
sf_count_t MemoryWrite(const void* in, sf_count_t n, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const auto end = static_cast<size_t>(m->at + n);
  // The buffer only grows. Going back to rewrite the header therefore leaves the samples after it
  // in place.
  if (m->bytes.size() < end) m->bytes.resize(end);
  std::memcpy(m->bytes.data() + m->at, in, static_cast<size_t>(n));
  m->at += n;
  return n;
}
sf_count_t MemoryTell(void* user) { return static_cast<MemoryFile*>(user)->at; }

}  // namespace

std::string WavBytes(std::span<const uint16_t> codes, uint32_t sample_rate) {
  std::vector<int16_t> samples(codes.size());
  // Code 0 becomes -32768, 2048 becomes 0 and 4095 becomes 32752. Reading shifts these down by 4
  // bits and adds 2048, which gives the same codes back.
  std::transform(codes.begin(), codes.end(), samples.begin(),
                 [](uint16_t c) { return static_cast<int16_t>(((c & kMaxCode) - kMidCode) * 16); });
  MemoryFile file;
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  SF_INFO info{};
  // SF_INFO holds the rate as an int, so a larger one is held at the int maximum instead of
  // turning negative.
  info.samplerate = static_cast<int>(std::min<uint32_t>(sample_rate, std::numeric_limits<int>::max()));
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  {
    // libsndfile keeps the pointer to `file` and writes through it until it is closed, so `file`
    // is declared outside this block and outlives the handle.
    SndFile f(sf_open_virtual(&io, SFM_WRITE, &info, &file));
    if (!f) return {};
    if (sf_write_short(f.get(), samples.data(), static_cast<sf_count_t>(samples.size())) !=
        static_cast<sf_count_t>(samples.size()))
      return {};
  }  // closing writes the header's lengths
  // A member of a local is not moved by a plain return, so the move is spelled out to avoid
  // copying the whole file.
  return std::move(file.bytes);
}

WaveformFileData ReadWavFile(const std::string& path, SampleScaling scaling, size_t max_frames) {
  return WithFileOpened(path, [&](int fd) { return ReadWavFd(fd, scaling, max_frames); });
}

WaveformFileData ReadWavFd(int fd, SampleScaling scaling, size_t max_frames) {
  SF_INFO info{};
  // With close_desc 0 libsndfile leaves the descriptor open for the caller, so WithFileOpened can
  // close it exactly once.
  SndFile f(sf_open_fd(fd, SFM_READ, &info, /*close_desc=*/0));
  // There is no handle to ask after a failed open; a null one makes sf_strerror give the reason
  // for that failure.
  if (!f) return Refused(sf_strerror(nullptr));
  // This also protects ReadAllFrames, whose array of channel pointers has kMaxFileChannels
  // entries.
  if (info.channels < 1 || info.channels > kMaxFileChannels) return Refused(ChannelLimitError(info.channels));
  // Checked before anything is allocated, so the frame count in a header cannot make the program
  // ask for more memory than the limit allows.
  if (info.frames < 0 || static_cast<unsigned long long>(info.frames) > max_frames)
    return Refused(FrameLimitError(static_cast<unsigned long long>(info.frames), max_frames));
  if (info.frames == 0) return Refused("no samples");
  if (std::string why = TruncationError(f.get(), info); !why.empty()) return Refused(why);

  WaveformFileData data;
  WaveformFileReport& r = data.report;
  r.frames = static_cast<size_t>(info.frames);
  r.channels = info.channels;
  r.sample_rate = info.samplerate > 0 ? static_cast<uint32_t>(info.samplerate) : 0;
  // The reader has already stored its reason in `data` and dropped the codes, so the refusal is
  // passed on without the warnings of a file that was read.
  if (!ReadWavSamples(f.get(), info.format, scaling, data)) return data;
  FinishReport(r);
  return data;
}

}  // namespace kv6420::core
