// A sequence's file sources under a confining policy, attacked as a client
// of a server would: names holding control bytes, a folder swapped with a
// link out of the directory while loads run, a FIFO swapped in for a WAV
// file, and one file under many names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/sequence.h"
#include "core/sequence/sources.h"
#include "core/waveform_files.h"

namespace {

using namespace kv6420::core;

// A scratch tree: ROOT/inside (the allowed directory) and ROOT/outside.
class Tree {
 public:
  Tree() {
    char name[] = "/tmp/kv6420-sources-XXXXXX";
    root_ = mkdtemp(name);
    Dir("inside");
    Dir("outside");
  }
  ~Tree() { std::filesystem::remove_all(root_); }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void Dir(const std::string& rel) const { ASSERT_EQ(mkdir(Path(rel).c_str(), 0700), 0) << rel; }
  void Write(const std::string& rel, const std::string& bytes) const {
    std::ofstream(Path(rel), std::ios::binary) << bytes;
  }
  FilePolicy Within() const { return {FilePolicy::Mode::kWithin, Path("inside")}; }

 private:
  std::string root_;
};

// Eight samples of one value, as a waveform text file.
std::string Eight(int v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += std::to_string(v) + "\n";
  return s;
}

QByteArray OneSegment(const std::string& file_json) {
  return QByteArray::fromStdString(R"({"format": "kv6420-sequence", "version": 1, "segments": [
    {"name": "a", "samples": 8, "channels": {"1": {"file": )" + file_json + "}}}]}");
}

// Channel 1's first code when the sequence resolves, -1 when it is refused.
int FirstCode(const Tree& t, const std::string& file_json, std::string* why = nullptr) {
  ResolvedSequence r;
  const std::vector<Problem> problems =
      CheckSequence(ParseSequenceJson(OneSegment(file_json), t.Path("inside"), t.Within()), &r);
  if (HasErrors(problems)) {
    if (why != nullptr) *why = problems.front().text;
    return -1;
  }
  return r.segments.at(0).channels[0].at(0);
}

TEST(SequenceSources, NamesWithControlBytesAreRefusedBeforeAnyOpen) {
  Tree t;
  t.Write("outside/secret.txt", Eight(99));
  t.Write("inside/w.txt", Eight(7));
  ASSERT_EQ(FirstCode(t, R"("w.txt")"), 7);
  for (const char* name : {R"("../outside/secret.txt\u0000")", R"("w.txt\u0000")", R"("w.txt\n")",
                           R"("w\u001b[2J.txt")", R"("w.txt\u007f")"}) {
    std::string why;
    EXPECT_EQ(FirstCode(t, name, &why), -1) << name;
    EXPECT_NE(why.find("control character"), std::string::npos) << name << ": " << why;
  }
  // Not only a confined front end: no policy lets a NUL cut a name short.
  const Sequence open = ParseSequenceJson(OneSegment(R"("w.txt\u0000.wav")"), t.Path("inside"), {});
  EXPECT_TRUE(HasErrors(CheckSequence(open)));
}

// Where a name leads, for each way of opening beneath the directory.
TEST(SequenceSources, ConfinedOpensJudgeWhatTheyOpened) {
  Tree t;
  t.Dir("inside/waves");
  t.Write("inside/waves/w.txt", Eight(5));
  t.Write("outside/w.txt", Eight(9));
  ASSERT_EQ(symlink(t.Path("outside/w.txt").c_str(), t.Path("inside/waves/out.txt").c_str()), 0);
  ASSERT_EQ(symlink(t.Path("outside").c_str(), t.Path("inside/away").c_str()), 0);
  ASSERT_EQ(mkfifo(t.Path("inside/fifo.wav").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* error;  // empty: opened
  };
  const std::string outside = "lies outside the directory file sources may come from";
  const Case cases[] = {
      {"waves/w.txt", ""},
      {"./waves/../waves/w.txt", ""},
      {"waves/out.txt", outside.c_str()},
      {"away/w.txt", outside.c_str()},
      {"away/none.txt", outside.c_str()},  // a missing file outside says no more than an existing one
      {"../outside/w.txt", outside.c_str()},
      {"../inside/waves/w.txt", ""},
      {"waves/none.txt", "cannot be read: no such file"},
      {"waves", "is a directory, not a file that can be read whole; not read"},
      {"fifo.wav", "is a FIFO, not a file that can be read whole; not read"},
  };
  for (BeneathOpen how : {BeneathOpen::kOpenat2, BeneathOpen::kWalk}) {
    for (const Case& c : cases) {
      struct stat st {};
      std::string why;
      const int fd = OpenSource(t.Path("inside"), c.name, t.Within(), &st, &why, how);
      if (fd >= 0) close(fd);
      EXPECT_EQ(fd >= 0 ? std::string() : why, c.error) << c.name << (how == BeneathOpen::kWalk ? " (walk)" : "");
    }
  }
}

// Loads while another thread swaps two entries of the tree with
// renameat2(RENAME_EXCHANGE) as fast as it can, until at least 100 swaps
// and `inside` loads that read the file inside: counts of each outcome
// (1: the file inside was read, 2: the one outside, else refused). A check
// that reads by name again after judging it reads outside a few times in a
// hundred inside reads: 3,000 make it show every run.
struct RaceCounts {
  int inside = 0, outside = 0, refused = 0;
  long swaps = 0;
};
template <typename Load>
// Loads until at least 100 swaps are done and `inside` loads have read the
// file inside (one of the two may pass its count first).
RaceCounts Race(const std::string& a, const std::string& b, Load load, int inside = 3000) {
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop)
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  RaceCounts n;
  for (int i = 0; (swaps < 100 || n.inside < inside) && i < 100 * inside; ++i) {
    const int code = load();
    (code == 1 ? n.inside : code == 2 ? n.outside : n.refused)++;
  }
  stop = true;
  swapper.join();
  n.swaps = swaps;
  return n;
}

TEST(SequenceSources, AFolderSwappedWithALinkOutNeverLeadsOutside) {
  Tree t;
  t.Dir("inside/d");
  t.Write("inside/d/w.txt", Eight(1));
  t.Write("outside/w.txt", Eight(2));
  ASSERT_EQ(symlink(t.Path("outside").c_str(), t.Path("inside/l").c_str()), 0);
  const RaceCounts checked = Race(t.Path("inside/d"), t.Path("inside/l"), [&] { return FirstCode(t, R"("d/w.txt")"); });
  EXPECT_EQ(checked.outside, 0) << checked.inside << " inside, " << checked.refused << " refused";
  EXPECT_GE(checked.inside, 3000);
  EXPECT_GE(checked.swaps, 100);
  // The same without openat2.
  const RaceCounts walked = Race(t.Path("inside/d"), t.Path("inside/l"), [&] {
    SourceFiles files(t.Path("inside"), t.Within(), kMaxSequenceSourceBytes, BeneathOpen::kWalk);
    const LoadedFile& f = files.Load("d/w.txt", SampleScaling::kFullScale);
    return f.error.empty() ? f.text_samples.at(0) : -1;
  });
  EXPECT_EQ(walked.outside, 0) << walked.inside << " inside, " << walked.refused << " refused";
  EXPECT_GE(walked.inside, 3000);
}

TEST(SequenceSources, AFifoSwappedInForAWavFileFailsTheLoadAtOnce) {
  Tree t;
  const std::vector<uint16_t> ones(8, 1);
  t.Write("inside/w.wav", WavBytes(ones, 1000000));
  ASSERT_EQ(mkfifo(t.Path("inside/f").c_str(), 0600), 0);
  // A load stuck on the FIFO is freed by a writer that comes and goes, and
  // counted: the test ends either way.
  std::atomic<bool> done{false};
  std::atomic<int> loading{0}, hangs{0};
  std::thread watchdog([&] {
    int seen = -1;
    auto since = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (loading != seen) {
        seen = loading;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(3)) {
        ++hangs;
        for (const char* n : {"inside/w.wav", "inside/f"}) {
          struct stat st {};
          if (stat(t.Path(n).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            const int fd = open(t.Path(n).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
          }
        }
        since = std::chrono::steady_clock::now();
      }
    }
  });
  const RaceCounts n = Race(t.Path("inside/w.wav"), t.Path("inside/f"), [&] {
    ++loading;
    return FirstCode(t, R"("w.wav")");
  }, 100);
  done = true;
  watchdog.join();
  EXPECT_EQ(hangs, 0);
  // The loop runs on until both counts are reached: at least 100 loads.
  EXPECT_GE(n.inside, 100);
}

TEST(SequenceSources, OneFileUnderManyNamesIsReadOnceAndTheTotalIsBounded) {
  Tree t;
  t.Dir("inside/sub");
  t.Write("inside/x.txt", Eight(3));
  t.Write("inside/y.txt", Eight(4));
  SourceFiles files(t.Path("inside"), t.Within(), 100);
  std::string name = "x.txt";
  const LoadedFile* first = &files.Load(name, SampleScaling::kFullScale);
  ASSERT_EQ(first->error, "");
  for (int i = 1; i < 400; ++i) {
    name = (i % 2 ? "./" : "sub/../") + name;
    EXPECT_EQ(&files.Load(name, SampleScaling::kFullScale), first) << name;
  }
  EXPECT_EQ(files.files_read(), 1);
  EXPECT_EQ(files.bytes_read(), 16);
  // Other files count toward the bound until it is reached.
  for (int i = 0; i < 5; ++i) t.Write("inside/z" + std::to_string(i) + ".txt", Eight(i));
  for (int i = 0; i < 5; ++i) files.Load("z" + std::to_string(i) + ".txt", SampleScaling::kFullScale);
  EXPECT_EQ(files.files_read(), 6);
  EXPECT_EQ(files.Load("y.txt", SampleScaling::kFullScale).error,
            "with this file (16 bytes) the sequence's file sources come to 112 bytes, more than the 100 one sequence "
            "may load; not read");
  EXPECT_EQ(files.bytes_read(), 96);
  // A whole sequence naming one file 400 ways resolves, every segment alike.
  std::string json = R"({"format": "kv6420-sequence", "version": 1, "segments": [)";
  name = "x.txt";
  for (int i = 0; i < 400; ++i) {
    json += (i ? "," : "") + std::string(R"({"name": "s)") + std::to_string(i) +
            R"(", "samples": 8, "channels": {"1": {"file": ")" + name + R"("}}})";
    name = "./" + name;
  }
  ResolvedSequence r;
  ASSERT_TRUE(CheckSequence(ParseSequenceJson(QByteArray::fromStdString(json + "]}"), t.Path("inside"), t.Within()), &r)
                  .empty());
  ASSERT_EQ(r.segments.size(), 400u);
  EXPECT_EQ(r.segments.back().channels[0], std::vector<uint16_t>(8, 3));
}

}  // namespace
