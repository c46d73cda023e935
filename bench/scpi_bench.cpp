// A 1,048,448-sample channel download through kv6420-scpi over loopback
// (a SOURce1:DATA:DAC block and *OPC? for its end) beside the same download
// through the card session directly, on simulated cards; the ratio of the
// two is printed at the end. The server's CPU time per download shows
// what the network path costs apart from waiting for the processor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/session.h"
#include "kv6420_sim.h"

extern char** environ;

namespace {

constexpr int32_t kSamples = 1048448;

std::vector<uint16_t> Samples() {
  std::vector<uint16_t> v(kSamples);
  for (int32_t i = 0; i < kSamples; ++i) v[i] = static_cast<uint16_t>((i * 37) & 0xFFF);
  return v;
}

void LibraryDownload(benchmark::State& state) {
  if (kv6420_sim_configure("cards=1") != 0) std::abort();
  kv6420::core::Session session;
  if (session.Open(1) != 0) std::abort();
  const std::vector<uint16_t> samples = Samples();
  for (auto _ : state) session.Download({1, 1, false, false}, samples.data(), kSamples);
  state.SetBytesProcessed(state.iterations() * kSamples * 2);
  session.Close(1);
}
BENCHMARK(LibraryDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The server on one simulated card, started for the benchmark and stopped after it.
class ServerProcess {
 public:
  ServerProcess() {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text = {"KV6420_PCI=sim", "KV6420_SIM=cards=1"};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("KV6420_", 0) != 0) env_text.push_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char path[] = KV6420_SCPI_PATH;
    char listen[] = "--listen";
    char address[] = "127.0.0.1:0";
    char* argv[] = {path, listen, address, nullptr};
    if (posix_spawn(&pid_, path, &actions, nullptr, argv, env.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.substr(line.rfind(':') + 1).c_str());
    if (port_ <= 0) std::abort();
  }
  // CPU seconds the server has used so far.
  double CpuSeconds() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (!f) return 0;
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const char* p = std::strrchr(text, ')');
    if (!p || n == 0) return 0;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 (utime, stime), counted after the command name.
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, 0);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return line;
}

void ScpiDownload(benchmark::State& state) {
  ServerProcess server;
  const int fd = Connect(server.port());
  // The same work as the direct download: no markers.
  SendAll(fd, "MARK OFF;*OPC?\n");
  if (ReadLine(fd) != "1") std::abort();
  const std::vector<uint16_t> samples = Samples();
  std::string bytes;
  for (uint16_t v : samples) bytes += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  const std::string length = std::to_string(bytes.size());
  const std::string message =
      "SOUR1:DATA:DAC #" + std::to_string(length.size()) + length + bytes + "\n*OPC?;SYST:ERR:COUN?\n";
  const double cpu_before = server.CpuSeconds();
  for (auto _ : state) {
    SendAll(fd, message);
    if (ReadLine(fd) != "1;0") std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kSamples * 2);
  // The server's own CPU time per download, beside the wall time the client waits.
  state.counters["server_cpu_ms"] =
      1e3 * (server.CpuSeconds() - cpu_before) / static_cast<double>(state.iterations());
  close(fd);
}
BENCHMARK(ScpiDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratio.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto library = reporter.seconds.find("LibraryDownload");
  const auto scpi = reporter.seconds.find("ScpiDownload");
  if (library != reporter.seconds.end() && scpi != reporter.seconds.end())
    std::printf("SCPI over loopback / library directly: %.2fx\n", scpi->second / library->second);
  benchmark::Shutdown();
  return 0;
}
