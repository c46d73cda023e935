// What the LAN services tell about the instrument: the *IDN? fields, the
// host's name and addresses, and the VISA resource strings it answers.
// Made once at start on the main thread; read-only afterwards.
#ifndef KV6420_SERVER_LAN_IDENTITY_H
#define KV6420_SERVER_LAN_IDENTITY_H

#include <cstdint>
#include <string>
#include <vector>

#include "server/instrument.h"
#include "server/server.h"

namespace kv6420::server {

struct LanAddress {
  std::string ip;        // "192.168.1.20", "fe80::1"
  std::string netmask;   // "255.255.255.0", "ffff:ffff:ffff:ffff::"
  std::string interface; // "eth0"
  bool ipv6 = false;
};

struct LanIdentity {
  std::string manufacturer, model, serial, firmware;  // as *IDN? gives them
  std::string hostname;
  std::vector<LanAddress> addresses;
  std::vector<std::string> resources;  // VISA resource strings
  std::string instance;                // the DNS-SD instance name
};

// The host's addresses that a bind to `host` serves ("" and wildcards: all
// of them but loopback, unless there is no other).
std::vector<LanAddress> ServedAddresses(const std::string& host);

// `sockets`: the raw SCPI socket's bound addresses; `vxi11_host` empty when
// VXI-11 is off.
LanIdentity MakeIdentity(const Instrument& instrument, const std::vector<Endpoint>& sockets,
                         const std::string& vxi11_host);

// An address as it goes into a resource string or URL ("[fe80::1]" for IPv6).
std::string UrlHost(const LanAddress& a);

}  // namespace kv6420::server

#endif
