/*
 * Publishes the instrument's services through avahi and keeps them published as the daemon or the
 * name changes. Start creates the poll thread and the client; after that the callbacks drive
 * everything. OnClient calls Publish when the daemon is running, and OnGroup renames and calls
 * Publish again on a name collision. Stop ends the thread before it frees what the callbacks use.
 */
#include "server/mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "server/server.h"

namespace kv6420::server {

// name_ starts as a copy of the instance name and changes on a collision, while identity_ keeps
// the original. It can read identity_ here because identity_ is declared, and so initialized,
// first.
Mdns::Mdns(LanIdentity identity, std::vector<MdnsService> services)
    : identity_(std::move(identity)), services_(std::move(services)), name_(identity_.instance) {}

Mdns::~Mdns() { Stop(); }

void Mdns::Start() {
  poll_ = avahi_threaded_poll_new();
  if (!poll_) {
    Log("mDNS: cannot start its thread; not announced");
    return;
  }
  int error = 0;
  // NO_FAIL: a daemon that starts (or restarts) later gets the services.
  client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                             reinterpret_cast<AvahiClientCallback>(&OnClient), this, &error);
  if (!client_) {
    // No system bus either: nothing to wait on.
    if (error == AVAHI_ERR_NO_DAEMON) Log("mDNS: no avahi-daemon runs (and no D-Bus); not announced");
    else Log("mDNS: %s; not announced", avahi_strerror(error));
    // poll_ stays allocated without being started; Stop frees it.
    return;
  }
  avahi_threaded_poll_start(poll_);
}

void Mdns::Stop() {
  // The thread stops first so that no callback runs during the cleanup, and the client goes before
  // the poll object it is attached to. Clearing the pointers makes a second call do nothing, as
  // when the destructor follows an explicit Stop.
  if (poll_) avahi_threaded_poll_stop(poll_);
  if (client_) avahi_client_free(client_);  // frees the group with it
  if (poll_) avahi_threaded_poll_free(poll_);
  poll_ = nullptr;
  client_ = nullptr;
  group_ = nullptr;
}

// On the avahi thread (or in avahi_client_new, before it starts).
void Mdns::OnClient(AvahiClient* client, int state, void* self) {
  auto& m = *static_cast<Mdns*>(self);
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      m.Publish(client);
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // Withdraws the services while the host name is unsettled. The emptied group is filled again
      // by Publish on the next S_RUNNING.
      if (m.group_) avahi_entry_group_reset(m.group_);
      break;
    case AVAHI_CLIENT_CONNECTING:
      if (!m.told_) Log("mDNS: no avahi-daemon runs; the services are announced once it does");
      m.told_ = true;
      break;
    case AVAHI_CLIENT_FAILURE:
      // The daemon went away: NO_FAIL reconnects, and publishes anew.
      m.group_ = nullptr;
      break;
    default:
      break;
  }
}

void Mdns::OnGroup(AvahiEntryGroup* group, int state, void* self) {
  auto& m = *static_cast<Mdns*>(self);
  if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
    Log("mDNS: announced as \"%s\"", m.name_.c_str());
  } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    // Another instrument has the name: the next free one ("... #2").
    char* other = avahi_alternative_service_name(m.name_.c_str());
    Log("mDNS: \"%s\" is taken; announcing as \"%s\"", m.name_.c_str(), other);
    m.name_ = other;
    avahi_free(other);
    // The reset empties the group; without it Publish would return early and the new name would
    // not be registered.
    avahi_entry_group_reset(group);
    m.Publish(avahi_entry_group_get_client(group));
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    Log("mDNS: %s", avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
  }
}

// Takes the client as a parameter because the first callback can come from inside
// avahi_client_new, before client_ is assigned.
void Mdns::Publish(AvahiClient* client) {
  if (!group_) {
    group_ = avahi_entry_group_new(client, reinterpret_cast<AvahiEntryGroupCallback>(&OnGroup), this);
    if (!group_) {
      Log("mDNS: %s", avahi_strerror(avahi_client_errno(client)));
      return;
    }
  }
  // A filled group is left alone, so a repeated S_RUNNING does not add the services twice.
  if (!avahi_entry_group_is_empty(group_)) return;
  const std::string txt[] = {"txtvers=1", "Manufacturer=" + identity_.manufacturer, "Model=" + identity_.model,
                             "SerialNumber=" + identity_.serial, "FirmwareVersion=" + identity_.firmware};
  AvahiStringList* list = nullptr;
  for (auto it = std::rbegin(txt); it != std::rend(txt); ++it) list = avahi_string_list_add(list, it->c_str());
  for (const MdnsService& s : services_) {
    const int r = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                       static_cast<AvahiPublishFlags>(0), name_.c_str(),
                                                       s.type.c_str(), nullptr, nullptr, s.port, list);
    // A collision with a service on this host is returned here rather than through the callback,
    // so OnGroup is called by hand. It publishes everything again under the next name, and this
    // pass must end.
    if (r == AVAHI_ERR_COLLISION) {
      avahi_string_list_free(list);
      OnGroup(group_, AVAHI_ENTRY_GROUP_COLLISION, this);
      return;
    }
    if (r < 0) Log("mDNS: cannot announce %s: %s", s.type.c_str(), avahi_strerror(r));
  }
  avahi_string_list_free(list);
  if (const int r = avahi_entry_group_commit(group_); r < 0) Log("mDNS: %s", avahi_strerror(r));
}

}  // namespace kv6420::server
