// WAV files made by sox, a real tool, from known samples: the samples are
// written raw, and sox turns them into a WAV file of the same encoding.
// Needs SOX_PATH defined as the sox program.
#ifndef KV6420_TESTS_SOX_FILES_H
#define KV6420_TESTS_SOX_FILES_H

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// How sox reads the raw samples we hand it; the WAV it writes keeps that
// encoding.
struct SoxEncoding {
  const char* encoding;  // sox -e
  int bits;              // sox -b
};
constexpr SoxEncoding kS16{"signed-integer", 16}, kS24{"signed-integer", 24}, kS32{"signed-integer", 32},
    kU8{"unsigned-integer", 8}, kF32{"floating-point", 32}, kF64{"floating-point", 64};

class SoxFiles {
 public:
  SoxFiles() { EXPECT_TRUE(dir_.isValid()); }

  // A WAV file made by sox from interleaved samples (values in the encoding's
  // own units: integers, or fractions for float).
  std::string Wav(const char* name, SoxEncoding e, int channels, const std::vector<double>& samples,
                  long rate = 48000) {
    const std::string raw = Path(std::string(name) + ".raw");
    std::ofstream out(raw, std::ios::binary);
    for (double v : samples) {
      if (e.bits == 32 && std::string(e.encoding) == "floating-point") {
        const float f = static_cast<float>(v);
        out.write(reinterpret_cast<const char*>(&f), 4);
      } else if (e.bits == 64) {
        out.write(reinterpret_cast<const char*>(&v), 8);
      } else {
        const auto i = static_cast<int64_t>(v);  // little-endian host: low bytes first
        out.write(reinterpret_cast<const char*>(&i), e.bits / 8);
      }
    }
    out.close();
    return Sox(name, e, channels, raw, rate);
  }

  // A WAV of `frames` zero frames (one channel, 16-bit).
  std::string SilentWav(const char* name, size_t frames) {
    const std::string raw = Path(std::string(name) + ".raw");
    std::ofstream(raw, std::ios::binary) << std::string(2 * frames, '\0');
    return Sox(name, kS16, 1, raw, 48000);
  }

  std::string Path(const std::string& name) const { return dir_.filePath(QString::fromStdString(name)).toStdString(); }

 private:
  std::string Sox(const char* name, SoxEncoding e, int channels, const std::string& raw, long rate) {
    const std::string wav = Path(std::string(name) + ".wav");
    QProcess sox;
    sox.start(QStringLiteral(SOX_PATH),
              {"-D", "-t", "raw", "-L", "-r", QString::number(rate), "-e", e.encoding, "-b", QString::number(e.bits),
               "-c", QString::number(channels), QString::fromStdString(raw), QString::fromStdString(wav)});
    EXPECT_TRUE(sox.waitForFinished(30000));
    EXPECT_EQ(sox.exitCode(), 0) << sox.readAllStandardError().toStdString();
    return wav;
  }
  QTemporaryDir dir_;
};

#endif
