// kv6420-scpi: the machine's KV6420 cards as a SCPI network instrument (raw
// TCP socket, LF-terminated, as instruments serve on port 5025; VXI-11, web
// pages and mDNS beside it).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/session.h"
#include "server/card_worker.h"
#include "server/instrument.h"
#include "server/server.h"
#include "server/http_status.h"
#include "server/lan_identity.h"
#include "server/mdns.h"
#include "server/vxi11_links.h"
#include "server/vxi11_rpc.h"

#ifndef KV6420_VERSION
#define KV6420_VERSION "0"
#endif

namespace {

using namespace kv6420;
using namespace kv6420::server;

// These values are the process exit status and are repeated in the text of Usage, so the two must
// change together.
enum Exit : int {
  kOk = 0,            // stopped by SIGTERM or SIGINT
  kCannotListen = 1,  // an address could not be bound
  kUsage = 2,         // bad command line
  kNoCard = 3,        // no card found
  kOpenFailed = 4,    // cards found (or the driver is unreachable) but none opened
};

struct Option {
  const char* name;
  const char* value;  // nullptr for a flag
  const char* help;
};

// Feeds the help text only: main matches options with its own comparisons, so a new option needs a
// branch there as well. A newline in a help string starts a continuation line, which Usage
// indents.
const Option kOptions[] = {
    {"listen", "ADDR:PORT",
     "serve on this address (repeatable; default\n127.0.0.1:5025; [::]:5025 for IPv6; port 0 picks\n"
     "a free port); bound addresses are printed on stdout"},
    {"allow", "CIDR",
     "only peers in this range may connect (repeatable,\ne.g. 192.168.1.0/24), to every service; others are\n"
     "closed at once"},
    {"allow-eeprom-write", nullptr, "accept DIAGnostic:EEPROM <offset>,<value>"},
    {"backup-dir", "DIR", "where a card's EEPROM is saved before a write\n(default: the current directory)"},
    {"allow-files", "DIR",
     "SEQuence:DATA may name `file` sources inside DIR\n(relative to it; links resolved); without it they\nare refused"},
    {"idle-timeout", "SECONDS", "close connections silent this long (default 600;\n0: never)"},
    {"max-clients", "N", "connections served at once (default 16)"},
    {"message-timeout", "SECONDS", "close a connection whose message is not whole this\nlong after its first byte, plus a second a MiB\n(default 10; 0: never)"},
    {"vxi11", "ADDR:PORT",
     "serve VXI-11 (TCPIP::host::inst0::INSTR) here\n(default: the first --listen address, port 0:\n"
     "a free one, found through the portmapper)"},
    {"no-vxi11", nullptr, "no VXI-11"},
    {"max-links", "N", "VXI-11 links at once (default 16)"},
    {"http", "ADDR:PORT",
     "serve the web pages here (repeatable; default\n[::]:80, all addresses, where it may be bound)"},
    {"no-http", nullptr, "no web pages"},
    {"mdns-name", "NAME",
     "the DNS-SD instance name (default: manufacturer,\nmodel and serial number)"},
    {"no-mdns", nullptr, "no mDNS/DNS-SD announcements"},
    {"version", nullptr, "print the version and exit"},
    {"help", nullptr, "print this text and exit"},
};

std::string Usage() {
  std::string u =
      "usage: kv6420-scpi [options]\n\n"
      "Serves the machine's KV6420 cards (slots 1 to 4) as one SCPI instrument over\n"
      "TCP (raw socket, LF-terminated) and VXI-11, with LXI-style web pages and\n"
      "mDNS announcements. Cards are opened at start and stay open until it stops.\n\n"
      "Options:\n";
  for (const Option& o : kOptions) {
    std::string left = std::string("  --") + o.name + (o.value ? std::string(" ") + o.value : "");
    // Pads the left column to 28 characters but keeps at least two spaces before the help: "
    // --listen ADDR:PORT" is 20 long and gets 8.
    left.resize(std::max<size_t>(left.size() + 2, 28), ' ');
    std::string help = o.help;
    // Continuation lines start in column 28 too. The step of 29 passes the newline and the 28
    // spaces just inserted.
    for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 29) help.insert(at + 1, 28, ' ');
    u += left + help + "\n";
  }
  u += "\nLogs go to stderr. Exit status: 0 stopped by SIGTERM or SIGINT, 1 cannot\n"
       "listen, 2 bad usage, 3 no card found, 4 no card could be opened.\n"
       "KV6420_PCI=sim with KV6420_SIM=cards=N serves simulated cards.\n";
  return u;
}

// Never returns, so callers may use a parsed value right after their check. std::exit skips the
// destructors of main's locals, which is acceptable because it is reached only during parsing,
// before a card is opened.
[[noreturn]] void UsageError(const std::string& message) {
  Log("%s (see kv6420-scpi --help)", message.c_str());
  std::exit(kUsage);
}

long Number(const std::string& text, long min, long max, const char* what) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // strtol reads an empty string as 0 with end on the terminator, so emptiness needs its own test.
  // "12x" stops at the x, and a number too big for long sets errno, which is why errno is cleared
  // first.
  if (text.empty() || errno != 0 || *end != '\0' || v < min || v > max)
    UsageError(std::string(what) + " '" + text + "' is not a number from " + std::to_string(min) + " to " +
               std::to_string(max));
  return v;
}

// Read end, then write end. It is global because a signal handler gets no context pointer through
// which to reach it.
int stop_pipe[2] = {-1, -1};

// Calls write alone, since a handler may use only async-signal-safe functions. The pipe is
// non-blocking, so repeated signals cannot hang here when it is full; a byte dropped then is no
// loss, as earlier ones still wait to be read.
void OnSignal(int) {
  const char byte = 1;
  (void)!write(stop_pipe[1], &byte, 1);
}

}  // namespace

// Works in stages: parse the options, fill in defaults, open the cards, set up the signals, bind
// the services, then run the loop until a signal. Binding comes before the identity is made,
// because the resource strings and the mDNS records need the real ports. Failures up to the signal
// setup return at once, while later ones set status and fall through to the common shutdown.
int main(int argc, char** argv) {
  ServerOptions net;
  Config config;
  Vxi11Options vxi11;
  bool vxi11_on = true, vxi11_given = false;
  std::vector<Endpoint> http;
  bool http_on = true;
  bool mdns_on = true;
  std::string mdns_name;
  config.version = KV6420_VERSION;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the option and moves i onto it, so the loop does not read it as an
    // option. The references stay valid because args is not resized during parsing.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) UsageError(a + " needs a value");
      return args[++i];
    };
    // Acts at once, so arguments after it are not checked, while a bad one before it has already
    // ended the process.
    if (a == "--help" || a == "-h") {
      std::printf("%s", Usage().c_str());
      return kOk;
    } else if (a == "--version") {
      std::printf("kv6420-scpi %s\n", KV6420_VERSION);
      return kOk;
    } else if (a == "--listen") {
      const std::string& v = value();
      const auto e = ParseEndpoint(v);
      if (!e) UsageError("--listen " + v + ": ADDR:PORT expected ([ADDR]:PORT for IPv6)");
      net.listen.push_back(*e);
    } else if (a == "--allow") {
      const std::string& v = value();
      const auto c = ParseCidr(v);
      if (!c) UsageError("--allow " + v + ": an address or ADDR/PREFIX expected");
      net.allow.push_back(*c);
    } else if (a == "--allow-eeprom-write") {
      config.allow_eeprom_write = true;
    } else if (a == "--backup-dir") {
      config.backup_dir = value();
    } else if (a == "--allow-files") {
      const std::string& v = value();
      std::error_code error;
      // canonical fails for a path that does not exist and resolves links, so files_dir holds an
      // absolute path that a later change of working directory does not affect.
      const std::filesystem::path dir = std::filesystem::canonical(v, error);
      if (error || !std::filesystem::is_directory(dir)) UsageError("--allow-files " + v + ": not a directory");
      config.files_dir = dir.string();
    } else if (a == "--idle-timeout") {
      net.idle_timeout = std::chrono::seconds(Number(value(), 0, 86400 * 365, "--idle-timeout"));
    } else if (a == "--message-timeout") {
      net.message_timeout = std::chrono::seconds(Number(value(), 0, 86400, "--message-timeout"));
    } else if (a == "--vxi11") {
      const std::string& v = value();
      const auto e = ParseEndpoint(v);
      if (!e) UsageError("--vxi11 " + v + ": ADDR:PORT expected ([ADDR]:PORT for IPv6)");
      vxi11.host = e->host;
      vxi11.port = e->port;
      vxi11_given = true;
    } else if (a == "--no-vxi11") {
      vxi11_on = false;
    } else if (a == "--max-links") {
      vxi11.max_links = static_cast<size_t>(Number(value(), 1, 1000, "--max-links"));
    } else if (a == "--http") {
      const std::string& v = value();
      const auto e = ParseEndpoint(v);
      if (!e) UsageError("--http " + v + ": ADDR:PORT expected ([ADDR]:PORT for IPv6)");
      http.push_back(*e);
    } else if (a == "--no-http") {
      http_on = false;
    } else if (a == "--mdns-name") {
      mdns_name = value();
      // The instance name is a single DNS label, which holds at most 63 bytes.
      if (mdns_name.empty() || mdns_name.size() > 63) UsageError("--mdns-name: 1 to 63 bytes");
    } else if (a == "--no-mdns") {
      mdns_on = false;
    } else if (a == "--max-clients") {
      net.max_clients = static_cast<size_t>(Number(value(), 1, 1000, "--max-clients"));
    } else {
      UsageError("unknown option " + a);
    }
  }
  if (net.listen.empty()) net.listen.push_back({"127.0.0.1", 5025});
  // Defaults are filled in after the loop so that the order of options does not matter: VXI-11
  // follows the first --listen host even when --no-mdns or --allow comes before it.
  if (!vxi11_given) vxi11.host = net.listen.front().host;
  vxi11.allow = net.allow;
  // The LXI port by default, where it may be bound; addresses the user
  // names must be served.
  const bool http_default = http.empty();
  // http_default has to be read before this push, after which a default and a named address look
  // the same.
  if (http_default) http.push_back({"::", 80});

  // The cards first: a server without a card serves nothing.
  core::Session session;
  const core::Startup startup = session.OpenStartupCards(core::rules::Clocks().front().value);
  int opened = 0;
  for (size_t k = 0; k < startup.status.size(); ++k) {
    // status is indexed from 0 and slots from 1, so status[0] belongs to slot 1. A card that fails
    // is logged and skipped, and the others are still served.
    const int32_t slot = static_cast<int32_t>(k + 1);
    if (startup.status[k] != 0) {
      Log("card %d cannot be opened (status %d): %s", slot, startup.status[k], startup.reason.c_str());
      continue;
    }
    Log("card %d open, serial %d", slot, session.Settings(slot).serial);
    ++opened;
  }
  if (opened == 0) {
    // The count of cards found, not of those opened, separates exit status 3 from 4.
    if (startup.cards == 0) {
      Log("no card found%s%s", startup.reason.empty() ? "" : ": ", startup.reason.c_str());
      return kNoCard;
    }
    Log("no card could be opened: %s", startup.reason.c_str());
    session.CloseStartupCards();
    return kOpenFailed;
  }

  // Made before the handlers are installed, so OnSignal does not see the initial -1 descriptors.
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Log("pipe failed: %s", std::strerror(errno));
    session.CloseStartupCards();
    return kCannotListen;
  }
  struct sigaction on_stop {};
  on_stop.sa_handler = OnSignal;
  sigaction(SIGTERM, &on_stop, nullptr);
  sigaction(SIGINT, &on_stop, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  int status = kOk;
  {
    // These objects hold references to one another and to session. The inner block destroys them
    // in reverse order before CloseStartupCards runs, so none of them outlives the open cards.
    Instrument instrument(config, session);
    CardWorker worker(session);
    Server server(instrument, worker, net);
    Vxi11Links links(instrument, vxi11.max_links);
    Vxi11Rpc rpc(links, vxi11);
    HttpStatus pages(instrument, http, net.allow);
    std::optional<Mdns> mdns;
    std::string error;
    if (http_on && !pages.Listen(&error)) {
      Log("%s%s", error.c_str(), http_default ? "; no web pages (--http names another address)" : "");
      // Both branches turn the pages off. The comma expression also sets status, so only an
      // address the user named makes the start fail; a default port 80 that cannot be bound just
      // leaves the server without pages.
      http_on = http_default ? false : (status = kCannotListen, false);
    }
    // A failed status skips the other binds through short-circuiting. Its message was already
    // logged above, hence the test before the next Log.
    if (status != kOk || !server.Listen(&error) || (vxi11_on && !rpc.Start(&error))) {
      if (status == kOk) Log("%s", error.c_str());
      status = kCannotListen;
    } else {
      if (vxi11_on) server.Attach(&links);
      std::vector<Endpoint> sockets;
      // Reads back the bound addresses rather than net.listen, so a requested port 0 appears in
      // the identity as the port really in use.
      for (const std::string& a : server.Addresses()) sockets.push_back(*ParseEndpoint(a));
      // An empty host tells MakeIdentity to leave out the INSTR resources.
      LanIdentity identity = MakeIdentity(instrument, sockets, vxi11_on ? vxi11.host : std::string());
      if (!mdns_name.empty()) identity.instance = mdns_name;
      // front() is valid because net.listen got a default entry when none was given.
      std::vector<MdnsService> announced = {{"_scpi-raw._tcp", sockets.front().port}};
      // Clients ask the portmapper for the VXI-11 port, so the portmapper's port is the one
      // announced.
      if (vxi11_on) announced.push_back({"_vxi-11._tcp", vxi11.portmapper_port});
      if (http_on) {
        // Listen bound the sockets earlier, but the pages start only now because they show the
        // finished identity.
        pages.Start(identity);
        server.Attach(&pages);
        for (const std::string& a : pages.Addresses()) Log("web pages on http://%s/", a.c_str());
        const uint16_t port = ParseEndpoint(pages.Addresses().front())->port;
        announced.push_back({"_lxi._tcp", port});
        announced.push_back({"_http._tcp", port});
      }
      if (mdns_on) mdns.emplace(identity, announced);
      if (mdns) mdns->Start();
      for (const std::string& address : server.Addresses()) {
        Log("listening on %s", address.c_str());
        std::printf("%s\n", address.c_str());
      }
      // stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
      // address would see nothing while the server runs.
      std::fflush(stdout);
      if (!config.allow_eeprom_write) Log("EEPROM writes are refused (--allow-eeprom-write accepts them)");
      // Gets the read end of the pipe, which OnSignal's byte makes readable.
      server.Run(stop_pipe[0]);
      Log("stopping");
    }
    rpc.Stop();  // its threads wait on the loop no longer
    pages.Stop();
    if (mdns) mdns->Stop();
    worker.Stop();  // the card job that runs finishes; the queued ones are dropped
  }
  session.CloseStartupCards();
  return status;
}
