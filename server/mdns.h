// mDNS/DNS-SD announcements through the system's avahi-daemon (avahi-client,
// on its own thread): _lxi._tcp and _http._tcp for the web pages,
// _vxi-11._tcp for VXI-11 (found through the portmapper's port),
// _scpi-raw._tcp for the SCPI socket, under one instance name, with the
// identity in TXT records. Without avahi-daemon the server goes on, said once.
#ifndef KV6420_SERVER_MDNS_H
#define KV6420_SERVER_MDNS_H

#include <cstdint>
#include <string>
#include <vector>

#include "server/lan_identity.h"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;

namespace kv6420::server {

struct MdnsService {
  std::string type;  // "_lxi._tcp"
  uint16_t port = 0;
};

class Mdns {
 public:
  Mdns(LanIdentity identity, std::vector<MdnsService> services);
  ~Mdns();  // Stop()
  Mdns(const Mdns&) = delete;
  Mdns& operator=(const Mdns&) = delete;

  void Start();
  void Stop();

 private:
  static void OnClient(AvahiClient* client, int state, void* self);
  static void OnGroup(AvahiEntryGroup* group, int state, void* self);
  void Publish(AvahiClient* client);

  LanIdentity identity_;
  std::vector<MdnsService> services_;
  std::string name_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  bool told_ = false;  // the missing daemon was reported
};

}  // namespace kv6420::server

#endif
