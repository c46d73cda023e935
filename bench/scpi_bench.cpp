// A 1,048,448-sample channel download (a SOURce1:DATA:DAC block, then
// *OPC? for its end) through the SCPI server over loopback, beside:
//   - the same download through the card session directly, on a simulated
//     card as fast as it goes, and at the card's own pace (timing=real),
//     alternating the two ways;
//   - a plain receive loop taking the same bytes over the same loopback, for
//     the CPU the server's network thread spends per megabyte, alternating
//     the two;
//   - the same download over VXI-11 (one device_write with END, then a
//     device_read), against the raw socket and the plain receive loop, in
//     turn, for the time each takes.
// The server runs in this process (the same Server, Instrument and
// CardWorker kv6420-scpi runs) so its network thread's CPU clock can be read
// exactly. The ratios are printed at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/session.h"
#include "kv6420_sim.h"
#include "server/card_worker.h"
#include "server/instrument.h"
#include "server/server.h"
#include "server/vxi11_links.h"
#include "server/vxi11_rpc.h"
// rpcgen's client stubs; last, as it names the procedures as macros.
#include "vxi11.h"

namespace {

using namespace kv6420;

constexpr int32_t kSamples = 1048448;

std::vector<uint16_t> Samples() {
  std::vector<uint16_t> v(kSamples);
  for (int32_t i = 0; i < kSamples; ++i) v[i] = static_cast<uint16_t>((i * 37) & 0xFFF);
  return v;
}

// The download as one message, and the reply the client waits for.
const std::string& Message() {
  static const std::string message = [] {
    std::string bytes;
    for (uint16_t v : Samples()) bytes += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    const std::string length = std::to_string(bytes.size());
    return "SOUR1:DATA:DAC #" + std::to_string(length.size()) + length + bytes + "\n*OPC?;SYST:ERR:COUN?\n";
  }();
  return message;
}
constexpr const char* kReply = "1;0";

double ThreadCpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The receiving threads on one processor and the sending one on another,
// so that both receivers meet the same cache and scheduling; nothing is
// pinned on a machine with one processor.
void Pin(pthread_t thread, int cpu) {
  if (std::thread::hardware_concurrency() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(thread, sizeof set, &set);
}

void Configure(const char* sim) {
  if (kv6420_sim_configure(sim) != 0) std::abort();
}

void LibraryDownload(benchmark::State& state, const char* sim) {
  Configure(sim);
  core::Session session;
  if (session.Open(1) != 0) std::abort();
  const std::vector<uint16_t> samples = Samples();
  for (auto _ : state) session.Download({1, 1, false, false}, samples.data(), kSamples);
  state.SetBytesProcessed(state.iterations() * kSamples * 2);
  session.Close(1);
}

// The server on the simulated cards, its loop on a thread of its own.
class InProcessServer {
 public:
  // With `vxi11`, VXI-11 on a free loopback port too, mapped nowhere.
  explicit InProcessServer(const char* sim, bool vxi11 = false) {
    Configure(sim);
    if (session_.OpenStartupCards(core::rules::Clocks().front().value).status.at(0) != 0) std::abort();
    instrument_ = std::make_unique<server::Instrument>(server::Config{}, session_);
    worker_ = std::make_unique<server::CardWorker>(session_);
    server::ServerOptions options;
    options.listen.push_back({"127.0.0.1", 0});
    server_ = std::make_unique<server::Server>(*instrument_, *worker_, options);
    std::string error;
    if (!server_->Listen(&error) || pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    const std::string address = server_->Addresses().at(0);
    port_ = std::atoi(address.substr(address.rfind(':') + 1).c_str());
    if (vxi11) {
      links_ = std::make_unique<server::Vxi11Links>(*instrument_, 4);
      server::Vxi11Options o;
      o.map_port = false;
      rpc_ = std::make_unique<server::Vxi11Rpc>(*links_, o);
      if (!rpc_->Start(&error)) std::abort();
      server_->Attach(links_.get());
    }
    thread_ = std::thread([this] { server_->Run(stop_[0]); });
    if (pthread_getcpuclockid(thread_.native_handle(), &cpu_) != 0) std::abort();
  }
  // Pins the network thread (see Pin).
  void PinNetwork(int cpu) { Pin(thread_.native_handle(), cpu); }
  ~InProcessServer() {
    if (write(stop_[1], "x", 1) != 1) std::abort();
    thread_.join();
    if (rpc_) rpc_->Stop();
    worker_->Stop();
    server_.reset();
    session_.CloseStartupCards();
    close(stop_[0]);
    close(stop_[1]);
  }
  int port() const { return port_; }
  int vxi11_port() const { return rpc_->core_port(); }
  // The server's session, for direct calls while no job of the server runs.
  core::Session& session() { return session_; }
  // CPU seconds the network thread has used so far.
  double NetworkCpu() const { return ThreadCpuSeconds(cpu_); }

 private:
  core::Session session_;
  std::unique_ptr<server::Instrument> instrument_;
  std::unique_ptr<server::CardWorker> worker_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<server::Vxi11Links> links_;
  std::unique_ptr<server::Vxi11Rpc> rpc_;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  clockid_t cpu_{};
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

double MegaBytes(benchmark::State& state) {
  return static_cast<double>(state.iterations()) * static_cast<double>(Message().size()) / 1e6;
}

void ScpiDownload(benchmark::State& state, const char* sim) {
  InProcessServer server(sim);
  const int fd = Connect(server.port());
  // The same work as the direct download: no markers.
  SendAll(fd, "MARK OFF;*OPC?\n");
  if (ReadLine(fd) != "1") std::abort();
  const std::string& message = Message();
  const double cpu_before = server.NetworkCpu();
  for (auto _ : state) {
    SendAll(fd, message);
    if (ReadLine(fd) != kReply) std::abort();
  }
  state.SetBytesProcessed(state.iterations() * kSamples * 2);
  state.counters["net_cpu_ms_per_MB"] = 1e3 * (server.NetworkCpu() - cpu_before) / MegaBytes(state);
  close(fd);
}

// At the card's pace (timing=real) a download takes a quarter of a second,
// and a busy machine's load drifts over seconds: the two ways alternate, one
// download each per iteration, on the same card, and their times are summed
// apart. The direct one calls the server's own session while the server has
// no job.
void RealPace(benchmark::State& state) {
  InProcessServer server("cards=1,timing=real");
  const int fd = Connect(server.port());
  SendAll(fd, "MARK OFF;*OPC?\n");
  if (ReadLine(fd) != "1") std::abort();
  const std::vector<uint16_t> samples = Samples();
  using Clock = std::chrono::steady_clock;
  Clock::duration direct{}, scpi{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    server.session().Download({1, 1, false, false}, samples.data(), kSamples);
    const Clock::time_point t1 = Clock::now();
    SendAll(fd, Message());
    if (ReadLine(fd) != kReply) std::abort();
    const Clock::time_point t2 = Clock::now();
    direct += t1 - t0;
    scpi += t2 - t1;
  }
  close(fd);
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = std::chrono::duration<double, std::milli>(direct).count() / n;
  state.counters["scpi_ms"] = std::chrono::duration<double, std::milli>(scpi).count() / n;
  state.counters["scpi_per_direct"] =
      std::chrono::duration<double>(scpi).count() / std::chrono::duration<double>(direct).count();
}

// The least a server can do with the bytes: a blocking receive loop into one
// buffer, then the same reply, on a thread whose CPU clock can be read. With
// `keep`, the buffer holds the whole message, as a server that downloads a
// block after it has come must.
class PlainReceiver {
 public:
  explicit PlainReceiver(bool keep) : keep_(keep) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
    if (pthread_getcpuclockid(thread_.native_handle(), &cpu_) != 0) std::abort();
    Pin(thread_.native_handle(), 1);
  }
  ~PlainReceiver() {
    thread_.join();  // ends when the client closes
    close(listener_);
  }
  int port() const { return port_; }
  double Cpu() const { return ThreadCpuSeconds(cpu_); }

 private:
  void Serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const size_t message = Message().size();
    std::vector<char> buffer(keep_ ? message : 256 * 1024);
    const std::string reply = std::string(kReply) + "\n";
    for (;;) {
      size_t got = 0;
      while (got < message) {
        const size_t at = keep_ ? got : 0;
        const ssize_t n = recv(fd, buffer.data() + at, std::min(buffer.size() - at, message - got), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < message) break;
      SendAll(fd, reply);
    }
    close(fd);
  }

  const bool keep_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  clockid_t cpu_{};
};

// The server's network thread against the plain receive loops, the same
// message to each in turn, so that a busy machine's drift falls on both.
void ReceiveCpu(benchmark::State& state) {
  InProcessServer server("cards=1");
  server.PinNetwork(1);
  PlainReceiver plain(false), keeping(true);
  cpu_set_t before;
  pthread_getaffinity_np(pthread_self(), sizeof before, &before);
  Pin(pthread_self(), 0);
  const int to_server = Connect(server.port());
  const int to_plain = Connect(plain.port());
  const int to_keeping = Connect(keeping.port());
  SendAll(to_server, "MARK OFF;*OPC?\n");
  if (ReadLine(to_server) != "1") std::abort();
  double server_cpu = 0, plain_cpu = 0, keeping_cpu = 0;
  for (auto _ : state) {
    double before = server.NetworkCpu();
    SendAll(to_server, Message());
    if (ReadLine(to_server) != kReply) std::abort();
    server_cpu += server.NetworkCpu() - before;
    before = plain.Cpu();
    SendAll(to_plain, Message());
    if (ReadLine(to_plain) != kReply) std::abort();
    plain_cpu += plain.Cpu() - before;
    before = keeping.Cpu();
    SendAll(to_keeping, Message());
    if (ReadLine(to_keeping) != kReply) std::abort();
    keeping_cpu += keeping.Cpu() - before;
  }
  close(to_server);
  close(to_plain);
  close(to_keeping);
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  const double mb = MegaBytes(state);
  state.counters["server_ms_per_MB"] = 1e3 * server_cpu / mb;
  state.counters["plain_ms_per_MB"] = 1e3 * plain_cpu / mb;
  state.counters["server_per_plain"] = server_cpu / plain_cpu;
  state.counters["keeping_ms_per_MB"] = 1e3 * keeping_cpu / mb;
  state.counters["server_per_keeping"] = server_cpu / keeping_cpu;
}

// A VXI-11 client as VISA libraries are: libtirpc with rpcgen's stubs.
class Vxi11Client {
 public:
  explicit Vxi11Client(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = RPC_ANYSOCK;
    // Buffers as large as the server's: few writes for a 2 MiB call.
    client_ = clnttcp_create(&a, DEVICE_CORE, DEVICE_CORE_VERSION, &sock, 1u << 20, 1u << 20);
    Create_LinkParms p{};
    p.device = const_cast<char*>("inst0");
    Create_LinkResp r{};
    if (!client_ || create_link_1(&p, &r, client_) != RPC_SUCCESS || r.error != 0) std::abort();
    link_ = r.lid;
    max_write_ = r.maxRecvSize;
  }
  ~Vxi11Client() {
    Device_Error e{};
    destroy_link_1(&link_, &e, client_);
    clnt_destroy(client_);
  }
  // In pieces of the server's maxRecvSize, END on the last.
  void Write(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = std::min<size_t>(bytes.size() - at, max_write_);
      Device_WriteParms w{};
      w.lid = link_;
      w.io_timeout = 10000;
      w.flags = at + n == bytes.size() ? server::vxi11::kEnd : 0;
      w.data.data_len = static_cast<u_int>(n);
      w.data.data_val = const_cast<char*>(bytes.data() + at);
      Device_WriteResp r{};
      if (device_write_1(&w, &r, client_) != RPC_SUCCESS || r.error != 0 || r.size != n) std::abort();
      at += n;
    }
  }
  std::string Read() {
    Device_ReadParms p{};
    p.lid = link_;
    p.requestSize = 1024;
    p.io_timeout = 10000;
    Device_ReadResp r{};
    if (device_read_1(&p, &r, client_) != RPC_SUCCESS || r.error != 0) std::abort();
    std::string out(r.data.data_val, r.data.data_len);
    xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_Device_ReadResp)),
             reinterpret_cast<char*>(&r));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  CLIENT* client_ = nullptr;
  Device_Link link_ = 0;
  unsigned long max_write_ = 0;
};

// The download over VXI-11, over the raw socket and into the plain receive
// loop, one each per iteration on the same server, timed apart.
void Vxi11Download(benchmark::State& state) {
  InProcessServer server("cards=1", true);
  PlainReceiver plain(false);
  Vxi11Client vxi11(server.vxi11_port());
  const int raw = Connect(server.port());
  const int to_plain = Connect(plain.port());
  SendAll(raw, "MARK OFF;*OPC?\n");
  if (ReadLine(raw) != "1") std::abort();
  using Clock = std::chrono::steady_clock;
  Clock::duration over_vxi11{}, over_raw{}, into_plain{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    vxi11.Write(Message());
    if (vxi11.Read() != kReply) std::abort();
    const Clock::time_point t1 = Clock::now();
    SendAll(raw, Message());
    if (ReadLine(raw) != kReply) std::abort();
    const Clock::time_point t2 = Clock::now();
    SendAll(to_plain, Message());
    if (ReadLine(to_plain) != kReply) std::abort();
    const Clock::time_point t3 = Clock::now();
    over_vxi11 += t1 - t0;
    over_raw += t2 - t1;
    into_plain += t3 - t2;
  }
  close(raw);
  close(to_plain);
  const double n = static_cast<double>(state.iterations());
  auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
  state.counters["vxi11_ms"] = ms(over_vxi11);
  state.counters["raw_ms"] = ms(over_raw);
  state.counters["plain_ms"] = ms(into_plain);
  state.counters["vxi11_per_raw"] = ms(over_vxi11) / ms(over_raw);
  state.counters["vxi11_per_plain"] = ms(over_vxi11) / ms(into_plain);
}

BENCHMARK_CAPTURE(LibraryDownload, fast, "cards=1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ScpiDownload, fast, "cards=1")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReceiveCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Vxi11Download)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RealPace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// Keeps each benchmark's time per iteration and counters for the ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  Reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median") continue;
      const std::string& name = r.run_name.function_name;
      seconds[name] = r.GetAdjustedRealTime();
      const auto cpu = r.counters.find("server_per_plain");
      if (cpu != r.counters.end()) receive_cpu = cpu->second;
      const auto keeping = r.counters.find("server_per_keeping");
      if (keeping != r.counters.end()) keeping_cpu = keeping->second;
      const auto pace = r.counters.find("scpi_per_direct");
      if (pace != r.counters.end()) real_pace = pace->second;
      const auto vxi11 = r.counters.find("vxi11_per_raw");
      if (vxi11 != r.counters.end()) vxi11_raw = vxi11->second;
      const auto vxi11_plain = r.counters.find("vxi11_per_plain");
      if (vxi11_plain != r.counters.end()) vxi11_per_plain = vxi11_plain->second;
    }
  }
  std::map<std::string, double> seconds;
  double receive_cpu = 0, keeping_cpu = 0, real_pace = 0, vxi11_raw = 0, vxi11_per_plain = 0;
};

void Ratio(const char* what, const std::map<std::string, double>& m, const std::string& a, const std::string& b) {
  const auto x = m.find(a), y = m.find(b);
  if (x != m.end() && y != m.end() && y->second > 0) std::printf("%s: %.2fx\n", what, x->second / y->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  Ratio("SCPI over loopback / library directly (simulated card, fast)", reporter.seconds, "ScpiDownload/fast",
        "LibraryDownload/fast");
  if (reporter.receive_cpu > 0)
    std::printf("server network thread CPU per MB / plain receive loop: %.3fx\n", reporter.receive_cpu);
  if (reporter.keeping_cpu > 0)
    std::printf("server network thread CPU per MB / receive loop keeping the message: %.3fx\n", reporter.keeping_cpu);
  if (reporter.vxi11_raw > 0)
    std::printf("download over VXI-11 / over the raw socket: %.2fx; / into a plain receive loop: %.2fx\n",
                reporter.vxi11_raw, reporter.vxi11_per_plain);
  if (reporter.real_pace > 0)
    std::printf("at the card's pace (timing=real): SCPI / library directly: %.3fx\n", reporter.real_pace);
  benchmark::Shutdown();
  return 0;
}
