// kv6420ctl memtest at the card's pace is one library call a run: its
// progress line, on a terminal, moves during that call, not only at its end.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

// Runs kv6420ctl with stderr on a terminal (stdout too), and returns what it wrote.
std::string RunOnTerminal(const char* const argv[], int* status) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    setenv("KV6420_PCI", "sim", 1);
    setenv("KV6420_SIM", "cards=1,timing=real", 1);
    execv(KV6420CTL_PATH, const_cast<char* const*>(argv));
    _exit(127);
  }
  std::string out;
  if (pid < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  waitpid(pid, status, 0);
  return out;
}

TEST(MemtestProgress, TheLineMovesDuringTheOneCallOfARun) {
  const char* const argv[] = {KV6420CTL_PATH, "memtest", nullptr};
  int status = -1;
  const std::string out = RunOnTerminal(argv, &status);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("Memory Errors = 0"), std::string::npos) << out;
  // "\rMemTest DONE/TOTAL" reports: the distinct ones strictly between 0 and TOTAL.
  std::set<long long> between;
  const std::string mark = "\rMemTest ";
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    char* end = nullptr;
    const long long done = std::strtoll(out.c_str() + at + mark.size(), &end, 10);
    if (*end != '/') continue;
    const long long total = std::strtoll(end + 1, nullptr, 10);
    if (done > 0 && done < total) between.insert(done);
  }
  EXPECT_GE(between.size(), 5u) << out.substr(0, 400);
}

}  // namespace
