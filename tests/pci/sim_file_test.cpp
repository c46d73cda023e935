// A simulated card's EEPROM file shared by several processes, as two
// scripts on one eeprom=PATH would share it: one card, held by one process
// at a time; the file never empty or torn; no process's write lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_replace.h"
#include "pci/sim/sim_image_file.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using kv6420::sim::Eeprom;

class SharedEepromFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv6420-eeprom-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "card.eeprom").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts eeprom_writer with its stdout in `out`.
  pid_t Writer(const std::vector<std::string>& args, const std::string& out) {
    std::vector<std::string> env_text = {"KV6420_PCI=sim", "KV6420_SIM=cards=1,eeprom=" + path_};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "KV6420_", 7) != 0) env_text.push_back(*e);
    std::vector<char*> env, argv{const_cast<char*>(EEPROM_WRITER_PATH)};
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, EEPROM_WRITER_PATH, &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static int ExitCode(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static std::string Text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The dword at a byte offset as the file holds it (high word first).
  uint32_t Dword(uint32_t offset) {
    Eeprom::Image image{};
    std::string error;
    EXPECT_TRUE(kv6420::sim::ParseImageText(Text(path_), path_, &image, &error)) << error;
    return (uint32_t{image[offset / 2]} << 16) | image[offset / 2 + 1];
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(SharedEepromFile, TwoProcessesTakeTurnsAndKeepEachOthersWords) {
  constexpr int kRounds = 12;
  const std::string out_a = (dir_ / "a.out").string(), out_b = (dir_ / "b.out").string();
  const pid_t a = Writer({"78", std::to_string(kRounds), "AAAA"}, out_a);
  const pid_t b = Writer({"7C", std::to_string(kRounds), "BBBB"}, out_b);
  // Meanwhile the file, whenever it is there, holds a whole image.
  int reads = 0, torn = 0;
  std::string last_error;
  for (int done = 0; done < 2;) {
    done = 0;
    for (pid_t p : {a, b}) {
      siginfo_t info{};
      done += waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p;
    }
    usleep(100);
    // Missing is told by the open itself: the file may appear between a
    // failed read and any later look at the name.
    std::string text, why;
    const auto read = kv6420::files::ReadFile(path_, 1 << 16, &text, &why);
    if (read == kv6420::files::ReadResult::kMissing) continue;
    Eeprom::Image image{};
    if (read == kv6420::files::ReadResult::kFailed) {
      ++reads, ++torn, last_error = why;
      continue;
    }
    ++reads;
    if (!kv6420::sim::ParseImageText(text, path_, &image, &last_error)) ++torn;
  }
  EXPECT_EQ(ExitCode(a), 0) << Text(out_a);
  EXPECT_EQ(ExitCode(b), 0) << Text(out_b);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads: " << last_error;
  EXPECT_EQ(Dword(0x78), 0xAAAA0000u + kRounds);
  EXPECT_EQ(Dword(0x7C), 0xBBBB0000u + kRounds);
}

TEST_F(SharedEepromFile, ASecondProcessFindsTheCardInUse) {
  const std::string out = (dir_ / "holder.out").string();
  // The holder keeps the card open as long as its lock file is held: take
  // the lock here, as a process that has the card open does.
  Eeprom::Image image{};
  std::string error;
  ASSERT_TRUE(kv6420::sim::HoldImageFile(path_, &image, &error)) << error;
  EXPECT_EQ(ExitCode(Writer({"78", "0", "0"}, out)), 0);
  EXPECT_EQ(Text(out), "2 card in use by another process (eeprom=" + path_ + ")\n");
  kv6420::sim::ReleaseImageFile(path_);
  EXPECT_EQ(ExitCode(Writer({"78", "0", "0"}, out)), 0);
  EXPECT_EQ(Text(out).substr(0, 2), "0 ");
}

}  // namespace
