/*
 * Reads WAV, CSV and plain text waveforms into 16-bit sample values, and turns card codes back
 * into WAV or CSV bytes. WAV and CSV input ends in the same form, one run of codes per channel
 * laid end to end, with a report of frames, channels, clipping and warnings. The frame and channel
 * counts must be in the report before storage is allocated. A file that breaks a rule is refused
 * as a whole with a reason, whereas the plain text reader keeps the values before the first item
 * it can't read and records where it stopped.
 */
#include "core/waveform_files.h"

#include <sndfile.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/files.h"
#include "core/session.h"
#include "core/waveform.h"
#include "file_replace.h"

namespace kv6420::core {

namespace {

// Code 2048 stands for a zero signal. kMaxCode is both the highest code and, being twelve one
// bits, the mask that cuts a value down to a code.
constexpr int kMidCode = 2048;
constexpr int kMaxCode = 4095;

// Text beyond 255 characters is cut off, so callers append file content of unknown length to the
// result instead of passing it in.
std::string Format(const char* format, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

WaveformFileData Refused(std::string why) {
  WaveformFileData data;
  data.Refuse(std::move(why));
  return data;
}

// Seventeen significant digits tell any two doubles apart, so a value just off a whole number
// isn't shown as that whole number.
std::string Number(double v) { return Format("%.17g", v); }

// The warnings every file gets from the same facts, once its samples are in.
void FinishReport(WaveformFileReport& r) {
  // A rate of 0 means that none is known and gives no warning. An odd rate is only a warning: the
  // samples are still good.
  if (r.sample_rate != 0 && !rules::IsClock(r.sample_rate)) {
    r.nearest_clock = rules::NearestClock(r.sample_rate);
    r.warnings.push_back(Format("sample rate %u Hz is not one of the card's clocks; the nearest is %u Hz",
                                r.sample_rate, r.nearest_clock));
  }
  if (r.clipped != 0)
    r.warnings.push_back(Format("%zu samples beyond full scale were clipped to 0 or 4095", r.clipped));
  // For example, 1001 frames make 125 groups of 8, and the last frame is not played.
  if (r.frames % 8 != 0)
    r.warnings.push_back(Format("%zu frames: the card plays whole groups of 8, so the last %zu are not played",
                                r.frames, r.frames % 8));
}

std::string FrameLimitError(unsigned long long frames) {
  return Format("%llu frames; one segment holds at most %zu samples per channel", frames, kMaxFileFrames);
}

std::string ChannelLimitError(int channels) {
  return Format("%d channels; the card has %d", channels, kMaxFileChannels);
}

// --- WAV ---------------------------------------------------------------

struct SndFileCloser {
  // Closing also completes a file opened for writing, which WavBytes relies on.
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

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
  // An empty result means either that nothing is cut or that it can't be told: other containers
  // and compressed samples have no fixed frame size to compare with.
  if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || bytes == 0) return {};
  SF_CHUNK_INFO want{};
  // The chunk id is four bare characters without a terminating zero, hence the explicit length.
  std::memcpy(want.id, "data", 4);
  want.id_size = 4;
  SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(f, &want);  // owned by the file
  SF_CHUNK_INFO got{};
  if (it == nullptr || sf_get_chunk_size(it, &got) != SF_ERR_NO_ERROR) return {};
  const unsigned long long frame_bytes = static_cast<unsigned long long>(bytes) * static_cast<unsigned>(info.channels);
  const unsigned long long present = static_cast<unsigned long long>(info.frames) * frame_bytes;
  // With 16-bit stereo a frame is 4 bytes: a declared length of 4000 bytes against 600 frames
  // present is 4000 > 2400, so the message names 1000 and 600. Surplus bytes smaller than a frame
  // count as a cut too.
  if (got.datalen <= present) return {};
  return Format("truncated: the header declares %llu frames, the file holds %lld "
                "(a file written to a pipe has no true length: rewrite it with sox IN.wav OUT.wav)",
                got.datalen / frame_bytes, static_cast<long long>(info.frames));
}

// Converts `frames` interleaved frames of C channels to codes in one array
// per channel. Says false when `code` refused a sample (a negative code).
template <int C, typename T, typename CodeFn>
bool Spread(const T* in, size_t frames, uint16_t* const* out, size_t at, CodeFn& code) {
  bool ok = true;
  // C is a compile-time constant, so each channel count gets its own loop with a fixed stride
  // through the interleaved input.
  for (int c = 0; c < C; ++c) {
    uint16_t* to = out[c] + at;
    for (size_t i = 0; i < frames; ++i) {
      const int v = code(in[i * C + c]);
      // Refusals are gathered without leaving the loop, which keeps it free of branches. A refused
      // sample is still stored, so the output is of no use once this returns false.
      ok &= v >= 0;
      to[i] = static_cast<uint16_t>(v);
    }
  }
  return ok;
}

template <typename T, typename CodeFn>
bool SpreadChannels(int channels, const T* in, size_t frames, uint16_t* const* out, size_t at, CodeFn& code) {
  // The default stands for eight, so the channel count must have been checked before; ReadWavFile
  // does that before any sample is read.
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
  // -32768 gives 0, -1 gives 2047 and 32767 gives 4095. Each 16-bit sample lands within 0 to 4095,
  // so this never clips and never refuses.
  int operator()(short s) const { return (s >> 4) + kMidCode; }
};

// The commonest file, 16-bit with all eight channels, is spread eight frames
// at a time: eight loads, a transpose in registers and eight stores, where
// the plain loop makes a store per sample across eight arrays.
bool SpreadChannels(int channels, const short* in, size_t frames, uint16_t* const* out, size_t at,
                    Int16FullScale& code) {
  // Counts the frames already done by the vector loop. It stays 0 when that loop doesn't apply,
  // and the plain loop then does them all.
  size_t i = 0;
#if defined(__SSE2__)
  if (channels == 8) {
    const __m128i mid = _mm_set1_epi16(kMidCode);
    for (; i + 8 <= frames; i += 8) {
      __m128i r[8];
      for (int k = 0; k < 8; ++k)
        r[k] = _mm_add_epi16(_mm_srai_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (i + k) * 8)), 4), mid);
      // Each r holds one frame. The first step pairs neighbouring frames, the second joins the
      // pairs, so that b[0] holds channels 1 and 2 of frames 0 to 3 and b[4] the same channels of
      // frames 4 to 7. The last step joins those halves into eight samples of one channel.
      __m128i a[8], b[8];
      for (int k = 0; k < 4; ++k) {
        a[2 * k] = _mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]);
        a[2 * k + 1] = _mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]);
      }
      for (int k = 0; k < 2; ++k) {
        b[4 * k] = _mm_unpacklo_epi32(a[4 * k], a[4 * k + 2]);
        b[4 * k + 1] = _mm_unpackhi_epi32(a[4 * k], a[4 * k + 2]);
        b[4 * k + 2] = _mm_unpacklo_epi32(a[4 * k + 1], a[4 * k + 3]);
        b[4 * k + 3] = _mm_unpackhi_epi32(a[4 * k + 1], a[4 * k + 3]);
      }
      for (int k = 0; k < 4; ++k) {
        // The destination starts at any sample offset, so the stores must be the unaligned kind.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[2 * k] + at + i), _mm_unpacklo_epi64(b[k], b[k + 4]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[2 * k + 1] + at + i), _mm_unpackhi_epi64(b[k], b[k + 4]));
      }
    }
  }
#endif
  // Does the up to seven frames left over, or the whole block for other channel counts. The
  // explicit <short> picks the template; without it the call would come back to this overload and
  // recurse.
  return SpreadChannels<short>(channels, in + i * static_cast<size_t>(channels), frames - i, out, at + i, code);
}

// Reads every frame through one libsndfile read call of sample type T and
// converts each sample with `code`, which gives the card code or, for a
// sample it refuses, a negative number; `refusal(sample)` then tells why.
template <typename T, typename ReadFn, typename CodeFn, typename WhyFn>
bool ReadAllFrames(SNDFILE* f, WaveformFileData& data, ReadFn read, CodeFn code, WhyFn refusal) {
  // The caller must have set both counts in the report: they size the buffer and place the
  // channels.
  const int channels = data.report.channels;
  const size_t frames = data.report.frames;
  constexpr size_t kChunkFrames = 4096;
  std::vector<T> buffer(kChunkFrames * static_cast<size_t>(channels));
  uint16_t* const codes = data.Allocate();
  uint16_t* out[kMaxFileChannels];
  // Channels lie one after another: with 2 channels of 1000 frames the second starts at code 1000.
  for (int c = 0; c < channels; ++c) out[c] = codes + static_cast<size_t>(c) * frames;
  size_t done = 0;
  while (done < frames) {
    const sf_count_t want = static_cast<sf_count_t>(std::min(kChunkFrames, frames - done));
    const sf_count_t got = read(f, buffer.data(), want);
    // A read that gives nothing before the promised count is reached refuses the file. It also
    // ends the loop, which would otherwise never advance.
    if (got <= 0) {
      data.Refuse(Format("the file ends after %zu of its %zu frames", done, frames));
      return false;
    }
    if (!SpreadChannels(channels, buffer.data(), static_cast<size_t>(got), out, done, code)) [[unlikely]] {
      // Looks for the first refused sample only now, so good files don't pay for it. The scan has
      // no bound of its own: it relies on code giving the same answer for the same sample as in
      // the pass before. For stereo, done = 4096 and k = 5 name frame 4099, channel 2.
      size_t k = 0;
      while (code(buffer[k]) >= 0) ++k;
      data.Refuse(Format("frame %zu, channel %zu: ", done + k / static_cast<size_t>(channels) + 1,
                         k % static_cast<size_t>(channels) + 1) + refusal(buffer[k]));
      return false;
    }
    // Advances by what was read, not by what was asked for, so a short read leaves no gap.
    done += static_cast<size_t>(got);
  }
  return true;
}

std::string RawRangeWhy(long long v) { return Format("raw sample %lld lies outside 0..4095", v); }

// Takes a wide value so that a 32-bit sample is compared before it is narrowed. The -1 is what
// Spread takes as a refusal.
int RawCode(long long v) { return v >= 0 && v <= kMaxCode ? static_cast<int>(v) : -1; }

template <typename T>
bool ReadFloatSamples(SNDFILE* f, sf_count_t (*read)(SNDFILE*, T*, sf_count_t), SampleScaling scaling,
                      WaveformFileData& data) {
  if (scaling == SampleScaling::kFullScale) {
    // A reference into the report, so the count survives although ReadAllFrames takes its own copy
    // of the lambda.
    size_t& clipped = data.report.clipped;
    return ReadAllFrames<T>(f, data, read, [&](T x) { return FullScaleCode(x, clipped); },
                            [](T) { return std::string("sample is not a number"); });
  }
  // The range test comes before the conversion to int, which is undefined for values an int can't
  // hold; a NaN fails it as well. 12.5 passes the range but becomes 12, differs from itself and is
  // refused.
  return ReadAllFrames<T>(
      f, data, read,
      [](T x) { return x >= 0 && x <= kMaxCode && x == static_cast<T>(static_cast<int>(x)) ? static_cast<int>(x) : -1; },
      [](T x) {
        // Infinity equals its own floor, so it needs the finite test to be kept from passing as a
        // whole number.
        const bool whole = std::isfinite(x) && x == std::floor(x);
        return "raw sample " + Number(x) + (whole ? " lies outside 0..4095" : " is not a whole number");
      });
}

// The stored format picks the libsndfile read call, so that no precision is lost on the way. Raw
// scaling takes the stored number itself as the code, and full scale maps the sample's whole range
// onto 0 to 4095.
bool ReadWavSamples(SNDFILE* f, int format, SampleScaling scaling, WaveformFileData& data) {
  const int sub = format & SF_FORMAT_SUBMASK;
  const bool raw = scaling == SampleScaling::kRaw;
  if (sub == SF_FORMAT_PCM_S8 || sub == SF_FORMAT_PCM_U8 || sub == SF_FORMAT_PCM_16) {
    // libsndfile gives 8-bit samples shifted up to 16 bits, unsigned ones
    // made signed; the raw value is what the file stores.
    const int shift = sub == SF_FORMAT_PCM_16 ? 0 : 8;
    // An unsigned 8-bit 200 arrives as (200 - 128) * 256 = 18432; shifting down gives 72, and
    // adding 128 restores 200.
    const int offset = sub == SF_FORMAT_PCM_U8 ? 128 : 0;
    auto raw_value = [=](short s) { return static_cast<long long>((s >> shift) + offset); };
    // Passing Int16FullScale by type is what selects the eight-channel vector overload; the raw
    // lambda below goes through the plain loop. Its refusal text is empty because it never
    // refuses.
    if (!raw)
      return ReadAllFrames<short>(f, data, sf_readf_short, Int16FullScale{}, [](short) { return std::string(); });
    return ReadAllFrames<short>(f, data, sf_readf_short, [&](short s) { return RawCode(raw_value(s)); },
                                [&](short s) { return RawRangeWhy(raw_value(s)); });
  }
  if (sub == SF_FORMAT_PCM_24 || sub == SF_FORMAT_PCM_32) {
    // Read as 32-bit integers with the sample in the top bits.
    const int shift = sub == SF_FORMAT_PCM_24 ? 8 : 0;
    // A 24-bit 4095 arrives as 4095 * 256 = 1048320 and is shifted back down.
    auto raw_value = [=](int s) { return static_cast<long long>(s >> shift); };
    // The top 12 bits become the code: the lowest int gives -2048 + 2048 = 0, the highest 2047 +
    // 2048 = 4095.
    if (!raw)
      return ReadAllFrames<int>(f, data, sf_readf_int, [](int s) { return (s >> 20) + kMidCode; },
                                [](int) { return std::string(); });
    return ReadAllFrames<int>(f, data, sf_readf_int, [&](int s) { return RawCode(raw_value(s)); },
                              [&](int s) { return RawRangeWhy(raw_value(s)); });
  }
  // Read as double, not float: a raw 4095.0001 would round to 4095 as a float and be accepted.
  if (sub == SF_FORMAT_DOUBLE) return ReadFloatSamples<double>(f, sf_readf_double, scaling, data);
  if (raw && sub != SF_FORMAT_FLOAT) {
    data.Refuse("raw samples need an integer or float WAV file, not a compressed one");
    return false;
  }
  // Float files as stored; compressed ones (u-law, ADPCM, ...) as fractions
  // of full scale.
  return ReadFloatSamples<float>(f, sf_readf_float, scaling, data);
}

// --- CSV ---------------------------------------------------------------

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  // Still a view into the caller's bytes, not a copy. The carriage return is dropped at the back
  // only, which takes care of CRLF line ends.
  return s;
}

// A cell as a finite number: an optional sign, decimal digits with a point
// (or, in semicolon files, a comma), an optional exponent.
bool CellNumber(std::string_view cell, bool decimal_comma, double& value) {
  if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = Trim(cell.substr(1, cell.size() - 2));
  std::string text(cell);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);  // from_chars takes no plus sign
  // A semicolon file may use either mark: 1,5 and 1.5 both give 1.5.
  if (decimal_comma) std::replace(text.begin(), text.end(), ',', '.');
  if (text.empty() || text.front() == '+') return false;
  const char* end = text.data() + text.size();
  // from_chars ignores the locale, so the point is the decimal mark everywhere. It stops at the
  // first foreign character, so 12abc fails the end test, and it accepts inf and nan, which
  // isfinite then rejects.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

// Empty cells are kept: 1,,3 gives three cells, and so does 1,2, with its trailing separator. The
// cells are views, valid only as long as the text behind line.
void SplitCells(std::string_view line, char separator, std::vector<std::string_view>& cells) {
  cells.clear();
  size_t start = 0;
  while (true) {
    const size_t next = line.find(separator, start);
    cells.push_back(Trim(line.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start)));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
}

bool Blank(std::string_view line) { return Trim(line).empty(); }

// A cell as an error message shows it: a file that is no CSV at all may hold
// one line of megabytes.
std::string Shown(std::string_view cell) {
  return cell.size() <= 40 ? std::string(cell) : std::string(cell.substr(0, 37)) + "...";
}

}  // namespace

// Only the last path component is searched, so a dot in a folder name doesn't count, and case is
// ignored: x.WAV is a WAV file.
WaveformFileKind WaveformFileKindOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return WaveformFileKind::kText;
  std::string ext(name.substr(dot + 1));
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == "wav") return WaveformFileKind::kWav;
  if (ext == "csv") return WaveformFileKind::kCsv;
  return WaveformFileKind::kText;
}

namespace {

// libsndfile writing into memory, so that the file itself is replaced whole
// by the caller, never left half written.
struct MemoryFile {
  std::string bytes;
  sf_count_t at = 0;
};
sf_count_t MemoryLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }
sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const sf_count_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? MemoryLength(user) : 0;
  // A position before the start becomes 0. One past the end is allowed, and a later write fills
  // the gap with zeros.
  m->at = std::max<sf_count_t>(0, base + offset);
  return m->at;
}
sf_count_t MemoryRead(void* out, sf_count_t n, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  // At or past the end this gives 0, which reads as the end of the file.
  const sf_count_t have = std::clamp<sf_count_t>(MemoryLength(user) - m->at, 0, n);
  std::memcpy(out, m->bytes.data() + m->at, static_cast<size_t>(have));
  m->at += have;
  return have;
}
sf_count_t MemoryWrite(const void* in, sf_count_t n, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const auto end = static_cast<size_t>(m->at + n);
  // Grows but never shrinks: when libsndfile goes back to rewrite the header, the samples behind
  // it must stay.
  if (m->bytes.size() < end) m->bytes.resize(end);
  std::memcpy(m->bytes.data() + m->at, in, static_cast<size_t>(n));
  m->at += n;
  return n;
}
sf_count_t MemoryTell(void* user) { return static_cast<MemoryFile*>(user)->at; }

}  // namespace

// The inverse of Int16FullScale: code 0 becomes -32768 and 4095 becomes 32752, which reads back as
// 4095. Bits above the twelfth are dropped. An empty string means that writing failed.
std::string WavBytes(std::span<const uint16_t> codes, uint32_t sample_rate) {
  std::vector<int16_t> samples(codes.size());
  std::transform(codes.begin(), codes.end(), samples.begin(),
                 [](uint16_t c) { return static_cast<int16_t>(((c & kMaxCode) - kMidCode) * 16); });
  MemoryFile file;
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::min<uint32_t>(sample_rate, std::numeric_limits<int>::max()));
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  {
    // The inner scope closes the file before its bytes are moved out; io and file are declared
    // outside because closing still calls into them.
    SndFile f(sf_open_virtual(&io, SFM_WRITE, &info, &file));
    if (!f) return {};
    if (sf_write_short(f.get(), samples.data(), static_cast<sf_count_t>(samples.size())) !=
        static_cast<sf_count_t>(samples.size()))
      return {};
  }  // closing writes the header's lengths
  return std::move(file.bytes);
}

// ReadCsvText skips the first line as a header only when none of its cells is a number, so the
// header given here must hold none.
std::string CsvBytes(std::span<const uint16_t> codes, std::string_view header) {
  std::string text(header);
  text += '\n';
  char cell[32];
  for (uint16_t c : codes) {
    // k / 2048 has at most 11 decimal places: printed exactly.
    const int n = std::snprintf(cell, sizeof cell, "%.11g\n", ((c & kMaxCode) - kMidCode) / 2048.0);
    text.append(cell, static_cast<size_t>(n));
  }
  return text;
}

WaveformFileData ReadWavFile(const std::string& path, SampleScaling scaling) {
  std::string why;
  if (!files::ReadableKind(path, &why)) return Refused(why);
  SF_INFO info{};
  SndFile f(sf_open(path.c_str(), SFM_READ, &info));
  // With no file open, a null handle asks libsndfile for the error of the failed open.
  if (!f) return Refused(sf_strerror(nullptr));
  if (info.channels < 1 || info.channels > kMaxFileChannels) return Refused(ChannelLimitError(info.channels));
  if (info.frames < 0 || static_cast<unsigned long long>(info.frames) > kMaxFileFrames)
    return Refused(FrameLimitError(static_cast<unsigned long long>(info.frames)));
  if (info.frames == 0) return Refused("no samples");
  // Comes after the channel and frame checks because it calculates with both counts.
  if (std::string why = TruncationError(f.get(), info); !why.empty()) return Refused(why);

  WaveformFileData data;
  WaveformFileReport& r = data.report;
  r.frames = static_cast<size_t>(info.frames);
  r.channels = info.channels;
  r.sample_rate = info.samplerate > 0 ? static_cast<uint32_t>(info.samplerate) : 0;
  // The reason for the refusal is already in data, and no warnings are added to it.
  if (!ReadWavSamples(f.get(), info.format, scaling, data)) return data;
  FinishReport(r);
  return data;
}

// Goes through the text line by line. The first line that isn't blank fixes the separator and the
// column count, and may be a header; each later one must be a full row of numbers. Codes are
// gathered per column because the row count, and so the final layout, is known only at the end.
WaveformFileData ReadCsvText(std::string_view text, SampleScaling scaling) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // spreadsheets' UTF-8 mark
  WaveformFileData data;
  WaveformFileReport& r = data.report;
  char separator = ',';
  size_t columns = 0;
  bool first = true;
  std::vector<std::string_view> cells;
  std::vector<double> values;
  std::vector<std::vector<uint16_t>> columns_codes;
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    const std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    ++line_number;
    if (Blank(line)) continue;
    // One semicolon in the first line settles it for the whole file, decimal commas included:
    // 1,5;2,5 is two cells, 1.5 and 2.5.
    if (first) separator = line.find(';') != std::string_view::npos ? ';' : ',';
    SplitCells(line, separator, cells);
    values.resize(cells.size());
    size_t numbers = 0;
    for (size_t c = 0; c < cells.size(); ++c) numbers += CellNumber(cells[c], separator == ';', values[c]) ? 1 : 0;
    if (first) {
      first = false;
      columns = cells.size();
      if (columns > static_cast<size_t>(kMaxFileChannels)) return Refused(ChannelLimitError(static_cast<int>(columns)));
      columns_codes.resize(columns);
      // A first line with some numbers but not all is no header: it goes on to the checks below
      // and is refused there.
      if (numbers == 0) continue;  // the header line
    }
    if (cells.size() != columns)
      return Refused(Format("line %zu has %zu cells, the file has %zu columns", line_number, cells.size(), columns));
    if (numbers != columns) {
      // Parses the row again just to name the first bad cell; the arguments must match those of
      // the first pass, or no cell would be found.
      for (size_t c = 0; c < columns; ++c) {
        double ignored;
        if (!CellNumber(cells[c], separator == ';', ignored))
          return Refused(Format("line %zu, column %zu: '", line_number, c + 1) + Shown(cells[c]) +
                         "' is not a number");
      }
    }
    // The row at hand is one too many. The remaining lines are counted, not parsed, so that the
    // message can give the total; pos already points past this row, hence the + 1.
    if (r.frames == kMaxFileFrames) {
      size_t rows = r.frames + 1;
      for (size_t p = pos; p < text.size();) {
        const size_t e = text.find('\n', p);
        if (!Blank(text.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p))) ++rows;
        p = e == std::string_view::npos ? text.size() : e + 1;
      }
      return Refused(FrameLimitError(rows));
    }
    for (size_t c = 0; c < columns; ++c) {
      const double v = values[c];
      if (scaling == SampleScaling::kRaw) {
        // CellNumber has let only finite values through, so after these tests the conversion below
        // is exact.
        if (v != std::floor(v) || v < 0 || v > kMaxCode)
          return Refused(Format("line %zu, column %zu: raw value ", line_number, c + 1) + Shown(cells[c]) +
                         (v != std::floor(v) ? " is not a whole number" : " lies outside 0..4095"));
        columns_codes[c].push_back(static_cast<uint16_t>(v));
      } else {
        columns_codes[c].push_back(static_cast<uint16_t>(FullScaleCode(v, r.clipped)));
      }
    }
    ++r.frames;
  }
  if (r.frames == 0) return Refused("no data rows");
  // Must be set before Allocate, which gets no size of its own and has only the report to go by.
  r.channels = static_cast<int>(columns);
  uint16_t* codes = data.Allocate();
  // copy returns the place after the last code written, so the columns follow one another just as
  // ReadAllFrames lays out its channels.
  for (const std::vector<uint16_t>& column : columns_codes) codes = std::copy(column.begin(), column.end(), codes);
  FinishReport(r);
  return data;
}

WaveformFileData ReadCsvFile(const std::string& path, SampleScaling scaling) {
  // Bounded: a huge file (or a device posing as one) is refused, not read
  // until memory runs out.
  std::string text, why;
  switch (files::ReadFile(path, static_cast<size_t>(kMaxCsvFileBytes), &text, &why)) {
    case files::ReadResult::kMissing: return Refused(std::strerror(ENOENT));  // the caller names the file
    case files::ReadResult::kFailed: return Refused(why);
    case files::ReadResult::kRead: break;
  }
  return ReadCsvText(text, scaling);
}

WaveformFileData ReadWaveformDataFile(const std::string& path, SampleScaling scaling) {
  switch (WaveformFileKindOf(path)) {
    case WaveformFileKind::kWav: return ReadWavFile(path, scaling);
    case WaveformFileKind::kCsv: return ReadCsvFile(path, scaling);
    case WaveformFileKind::kText: break;
  }
  return Refused("not a WAV (.wav) or CSV (.csv) file");
}

// ---- waveform text files

WaveformFile ReadWaveformFile(const QString& path) {
  const QByteArray text = ReadFileBytes(path, kMaxWaveformFileBytes);
  WaveformFile file;
  file.path = path;
  // Sized for the largest count first, as the parser writes through a bare pointer, and cut to the
  // real count afterwards.
  file.samples.resize(kMaxFileValues);
  const std::string_view view(text.constData(), static_cast<size_t>(text.size()));
  FileLoad& load = file.load;
  load.values = ReadWaveformText(view, file.samples.data(), kMaxFileValues, &load.stop_offset);
  file.samples.resize(load.values);
  // Such values are counted but kept as they are.
  load.above_4095 = static_cast<size_t>(std::count_if(file.samples.begin(), file.samples.end(),
                                                      [](uint16_t v) { return v > 4095; }));
  // Also true when the buffer is full and more text follows.
  load.stopped_early = load.stop_offset < view.size();
  if (load.stopped_early) {
    const std::string_view before = view.substr(0, load.stop_offset);
    load.stop_line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    // Line and column count from 1, and the column is in bytes. In a text whose first line is 10
    // and whose second is 20 x, the x is at offset 6, the line starts at 3, and the column is 4.
    load.stop_column = load.stop_offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    load.stop_text = PrintableBytes(text.mid(static_cast<qsizetype>(load.stop_offset), 16));
  }
  return file;
}

QString DescribeLoad(const FileLoad& load) {
  QString text = QStringLiteral("read %1 values").arg(load.values);
  // The file's own text is filled in last, so a percent sign and digit in it can't be taken for a
  // place marker.
  if (load.stopped_early)
    text += QStringLiteral("; stopped at line %1, column %2 (byte %3), where no value 0 to 65535 is: '%4'")
                .arg(load.stop_line)
                .arg(load.stop_column)
                .arg(load.stop_offset)
                .arg(load.stop_text);
  return text;
}

}  // namespace kv6420::core
