// The texts the web pages are made of: the LXI identification document, the
// welcome page (its card sections filled in by its script from
// /status.json), and the escaping they need.
#ifndef KV6420_SERVER_HTTP_PAGE_H
#define KV6420_SERVER_HTTP_PAGE_H

#include <string>
#include <string_view>
#include <vector>

#include "server/lan_identity.h"

namespace kv6420::server {

std::string JsonEscape(std::string_view text);
std::string XmlEscape(std::string_view text);

// LXI InstrumentIdentification 1.0. `http`: the bound HTTP addresses, for
// the document's own URL.
std::string IdentificationDocument(const LanIdentity& id, const std::vector<std::string>& http);
std::string WelcomePage(const LanIdentity& id);

}  // namespace kv6420::server

#endif
