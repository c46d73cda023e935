// VXI-11 calls the VISA clients in the tests do not make, through libtirpc
// with rpcgen's client stubs, against the server's loop, card worker and
// links on a simulated card, VXI-11 on a free loopback port and mapped
// nowhere (no rpcbind, no port 111): the abort channel, the reasons a read
// ends, and a message without END.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/card_rules.h"
#include "core/session.h"
#include "kv6420_sim.h"
#include "server/card_worker.h"
#include "server/instrument.h"
#include "server/server.h"
#include "server/vxi11_links.h"
#include "server/vxi11_rpc.h"
// rpcgen's header last: it names the procedures as macros.
#include "vxi11.h"

namespace {

using namespace kv6420;
namespace vx = server::vxi11;

CLIENT* Connect(uint16_t port, rpcprog_t program) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sock = RPC_ANYSOCK;
  // A non-zero port keeps clnttcp_create from asking the port mapper. With RPC_ANYSOCK it opens
  // the socket itself, and clnt_destroy closes it; the result is null when the connection fails.
  return clnttcp_create(&a, program, 1, &sock, 0, 0);
}

class Vxi11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kv6420_sim_configure("cards=1"), 0);
    ASSERT_EQ(session_.OpenStartupCards(core::rules::Clocks().front().value).status.at(0), 0);
    instrument_ = std::make_unique<server::Instrument>(server::Config{}, session_);
    worker_ = std::make_unique<server::CardWorker>(session_);
    server::ServerOptions options;
    options.listen.push_back({"127.0.0.1", 0});
    server_ = std::make_unique<server::Server>(*instrument_, *worker_, options);
    links_ = std::make_unique<server::Vxi11Links>(*instrument_, 4);
    server::Vxi11Options o;
    o.map_port = false;
    rpc_ = std::make_unique<server::Vxi11Rpc>(*links_, o);
    std::string error;
    ASSERT_TRUE(server_->Listen(&error) && rpc_->Start(&error)) << error;
    ASSERT_EQ(pipe2(stop_, O_CLOEXEC), 0);
    // The links are attached while no other thread uses the server; the loop then has its own
    // thread until TearDown writes a byte to the pipe.
    server_->Attach(links_.get());
    loop_ = std::thread([this] { server_->Run(stop_[0]); });
    core_ = Connect(rpc_->core_port(), DEVICE_CORE);
    ASSERT_NE(core_, nullptr);
    Create_LinkParms p{};
    p.device = const_cast<char*>("inst0");
    Create_LinkResp r{};
    ASSERT_EQ(create_link_1(&p, &r, core_), RPC_SUCCESS);
    ASSERT_EQ(r.error, vx::kNoError);
    link_ = r.lid;
    abort_port_ = r.abortPort;
  }
  void TearDown() override {
    // TearDown also runs when a fatal failure cut SetUp short, so the client may be null and the
    // loop not yet started.
    if (core_) clnt_destroy(core_);
    if (loop_.joinable()) {
      ASSERT_EQ(write(stop_[1], "x", 1), 1);
      loop_.join();
    }
    // Users go before what they use: rpc_ was built on links_, and worker_ on session_, whose
    // cards are closed once the worker has stopped.
    rpc_->Stop();
    worker_->Stop();
    links_.reset();
    session_.CloseStartupCards();
    close(stop_[0]);
    close(stop_[1]);
  }

  long Write(const std::string& text, long flags) {
    Device_WriteParms w{};
    w.lid = link_;
    w.io_timeout = 1000;
    w.flags = flags;
    w.data.data_len = static_cast<u_int>(text.size());
    // The generated struct takes no const pointer; encoding the call only reads the text.
    w.data.data_val = const_cast<char*>(text.data());
    Device_WriteResp r{};
    EXPECT_EQ(device_write_1(&w, &r, core_), RPC_SUCCESS);
    return r.error;
  }
  struct Read {
    long error, reason;
    std::string data;
  };
  Read ReadSome(unsigned long request, unsigned long timeout = 2000) {
    Device_ReadParms p{};
    p.lid = link_;
    p.requestSize = request;
    p.io_timeout = timeout;
    Device_ReadResp r{};
    EXPECT_EQ(device_read_1(&p, &r, core_), RPC_SUCCESS);
    // The bytes are copied out first, because xdr_free then releases the buffer that decoding
    // allocated for the reply. The cast goes through void (*)() since the generated function's
    // type differs from xdrproc_t.
    Read out{r.error, r.reason, std::string(r.data.data_val, r.data.data_len)};
    xdr_free(reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_Device_ReadResp)),
             reinterpret_cast<char*>(&r));
    return out;
  }

  core::Session session_;
  std::unique_ptr<server::Instrument> instrument_;
  std::unique_ptr<server::CardWorker> worker_;
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<server::Vxi11Links> links_;
  std::unique_ptr<server::Vxi11Rpc> rpc_;
  int stop_[2] = {-1, -1};
  std::thread loop_;
  CLIENT* core_ = nullptr;
  Device_Link link_ = 0;
  unsigned short abort_port_ = 0;
};

TEST_F(Vxi11Test, AbortEndsTheLinksWaitingRead) {
  // The abort goes over a connection of its own, as core_ is held by the read it has to end.
  CLIENT* abort = Connect(abort_port_, DEVICE_ASYNC);
  ASSERT_NE(abort, nullptr);
  Read read{};
  // 20 seconds is far beyond the pause below, so the read's own timeout is not what ends it.
  std::thread reader([&] { read = ReadSome(100, 20000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the read waits for output
  Device_Link link = link_;
  Device_Error e{};
  ASSERT_EQ(device_abort_1(&link, &e, abort), RPC_SUCCESS);
  EXPECT_EQ(e.error, vx::kNoError);
  // read is written by the other thread, so it may be looked at only after the join.
  reader.join();
  EXPECT_EQ(read.error, vx::kAbort);
  Device_Link unknown = link_ + 100;
  ASSERT_EQ(device_abort_1(&unknown, &e, abort), RPC_SUCCESS);
  EXPECT_EQ(e.error, vx::kInvalidLink);
  clnt_destroy(abort);
  // The link goes on serving.
  ASSERT_EQ(Write("*OPC?", vx::kEnd), vx::kNoError);
  EXPECT_EQ(ReadSome(100).data, "1\n");
}

TEST_F(Vxi11Test, AReadEndsAtTheCountAtTheMessageEndOrBoth) {
  ASSERT_EQ(Write("*IDN?", vx::kEnd), vx::kNoError);
  Read all = ReadSome(1000);
  ASSERT_EQ(all.error, vx::kNoError);
  const unsigned long length = all.data.size();
  EXPECT_EQ(all.reason, vx::kReasonEnd);
  struct Case {
    unsigned long first;  // asked for first; the rest after
    long first_reason;
  };
  // A read stops at the requested count or at the end of the reply, whichever comes first, and
  // reports both when they coincide. With the full length asked for, the first read takes the
  // whole reply, yet the next must still succeed, with no bytes and END, rather than time out.
  for (const Case c : {Case{5, vx::kReasonCount}, Case{length - 1, vx::kReasonCount},
                       Case{length, vx::kReasonCount | vx::kReasonEnd}}) {
    // Reading uses the reply up, so each case asks again.
    ASSERT_EQ(Write("*IDN?", vx::kEnd), vx::kNoError);
    const Read head = ReadSome(c.first);
    EXPECT_EQ(head.reason, c.first_reason) << c.first;
    const Read rest = ReadSome(1000);
    EXPECT_EQ(rest.error, vx::kNoError);
    EXPECT_EQ(rest.reason, vx::kReasonEnd) << c.first;
    EXPECT_EQ(head.data + rest.data, all.data) << c.first;
  }
  // Nothing asked and nothing ended at a count: a read waits, then times out.
  EXPECT_EQ(ReadSome(100, 300).error, vx::kIoTimeout);
}

TEST_F(Vxi11Test, AMessageWaitsForEndOrItsTerminator) {
  ASSERT_EQ(Write("*IDN", 0), vx::kNoError);
  ASSERT_EQ(Write("?", 0), vx::kNoError);
  EXPECT_EQ(ReadSome(100, 300).error, vx::kIoTimeout);
  // The two writes have built *IDN? without END, so there is no reply yet. An empty write adds no
  // bytes, and its END flag alone completes the message.
  ASSERT_EQ(Write("", vx::kEnd), vx::kNoError);
  EXPECT_EQ(ReadSome(100).data.substr(0, 13), "KV6420 Linux,");
  ASSERT_EQ(Write("*OPC?\n", 0), vx::kNoError);  // LF ends it without END
  EXPECT_EQ(ReadSome(100).data, "1\n");
}

}  // namespace
