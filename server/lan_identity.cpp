/*
 * Turns bind addresses into the identity that the LAN services publish. ServedAddresses walks the
 * host's interfaces and keeps the addresses a given bind would serve, and UrlHost puts IPv6 ones
 * in brackets. MakeIdentity uses both, first for VXI-11 and then for the raw sockets, and adds the
 * serial number, version and host name.
 */
#include "server/lan_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>

namespace kv6420::server {
namespace {

bool Wildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

std::string Text(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a->sa_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  return text;
}

}  // namespace

std::vector<LanAddress> ServedAddresses(const std::string& host) {
  std::vector<LanAddress> all, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      const int family = i->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      // An IPv4 bind serves no IPv6 address.
      if (host == "0.0.0.0" && family != AF_INET) continue;
      LanAddress a{Text(i->ifa_addr), i->ifa_netmask ? Text(i->ifa_netmask) : "", i->ifa_name, family == AF_INET6};
      if (!Wildcard(host) && a.ip != host) continue;
      ((i->ifa_flags & IFF_LOOPBACK) ? loopback : all).push_back(a);
    }
    freeifaddrs(list);
  }
  // A named host that matches no interface, or a failed getifaddrs, still gives one entry; a colon
  // in the name marks it as IPv6.
  if (!Wildcard(host) && all.empty() && loopback.empty()) all.push_back({host, "", "", host.find(':') != std::string::npos});
  // Loopback is returned only when nothing else matched, as for a bind to 127.0.0.1.
  return all.empty() ? loopback : all;
}

std::string UrlHost(const LanAddress& a) { return a.ipv6 ? "[" + a.ip + "]" : a.ip; }

LanIdentity MakeIdentity(const Instrument& instrument, const std::vector<Endpoint>& sockets,
                         const std::string& vxi11_host) {
  LanIdentity id;
  id.manufacturer = instrument.config().maker;
  id.model = "KV6420";
  const std::vector<int32_t> open = instrument.session().OpenSlots();
  // The first open slot gives the serial number for the whole instrument.
  id.serial = open.empty() ? "0" : std::to_string(instrument.session().Settings(open.front()).serial);
  id.firmware = instrument.config().version;
  char name[256] = "";
  // The array starts zeroed and its last byte is held back, so a truncated name still ends in a
  // null.
  gethostname(name, sizeof name - 1);
  id.hostname = name;
  // Services on the same address share one entry here, while each adds its own resource string.
  auto add = [&](const LanAddress& a) {
    if (std::none_of(id.addresses.begin(), id.addresses.end(), [&](const LanAddress& b) { return b.ip == a.ip; }))
      id.addresses.push_back(a);
  };
  if (!vxi11_host.empty())
    for (const LanAddress& a : ServedAddresses(vxi11_host)) {
      add(a);
      id.resources.push_back("TCPIP::" + UrlHost(a) + "::inst0::INSTR");
    }
  for (const Endpoint& e : sockets)
    for (const LanAddress& a : ServedAddresses(e.host)) {
      add(a);
      id.resources.push_back("TCPIP::" + UrlHost(a) + "::" + std::to_string(e.port) + "::SOCKET");
    }
  id.instance = id.manufacturer + " " + id.model + " " + id.serial;
  return id;
}

}  // namespace kv6420::server
