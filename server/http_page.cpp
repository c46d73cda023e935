/*
 * Builds the texts the instrument shows over HTTP: the LXI identification XML and the HTML welcome
 * page, both from a LanIdentity. Values from the identity go through XmlEscape on their way into
 * either one. The XML also reads the host's network state from /proc and /sys each time it is
 * built. The welcome page holds no card data; its script fetches that from /status.json.
 */
#include "server/http_page.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kv6420::server {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The interface's IPv4 default gateway from the routing table, 0.0.0.0 when none.
std::string Gateway(const std::string& interface) {
  std::ifstream in("/proc/net/route");
  std::string line;
  // Skips the table's heading line.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway;
    fields >> name >> destination >> gateway;
    // An all-zero destination marks the default route; the first such line for this interface
    // wins.
    if (name != interface || destination != "00000000") continue;
    const unsigned long g = std::stoul(gateway, nullptr, 16);  // little-endian as the kernel keeps it
    // Four numbers of up to three digits, three dots and the terminator need 12 + 3 + 1 = 16
    // characters. The lowest byte is printed first: the field 04030201 gives 1, 2, 3, 4.
    char text[16];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", g & 0xFF, (g >> 8) & 0xFF, (g >> 16) & 0xFF, (g >> 24) & 0xFF);
    return text;
  }
  return "0.0.0.0";
}

}  // namespace

// Escapes what JSON forbids inside a string: quotes, backslashes and control characters. The
// surrounding quotes are left to the caller.
std::string JsonEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
      // there, and so be taken for control characters. They are copied unchanged instead.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += c;
    }
  }
  return out;
}

// Covers both kinds of quote, so the result can stand in an attribute value as well as in element
// text. Each character is replaced once; escaping a text twice would turn its & signs into
// &amp;amp;.
std::string XmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes one Interface element for each LAN address, so an interface with both an IPv4 and an IPv6
// address appears twice. Without addresses the document has neither an Interface nor an
// IdentificationURL.
std::string IdentificationDocument(const LanIdentity& id, const std::vector<std::string>& http) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<LXIDevice xmlns=\"http://www.lxistandard.org/InstrumentIdentification/1.0\"\n"
      "           xmlns:lxi=\"http://www.lxistandard.org/InstrumentIdentification/1.0\"\n"
      "           xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
      "           xsi:schemaLocation=\"http://www.lxistandard.org/InstrumentIdentification/1.0 "
      "http://www.lxistandard.org/InstrumentIdentification/1.0/LXIIdentification.xsd\">\n";
  x += "  <Manufacturer>" + XmlEscape(id.manufacturer) + "</Manufacturer>\n";
  x += "  <Model>" + XmlEscape(id.model) + "</Model>\n";
  x += "  <SerialNumber>" + XmlEscape(id.serial) + "</SerialNumber>\n";
  x += "  <FirmwareRevision>" + XmlEscape(id.firmware) + "</FirmwareRevision>\n";
  x += "  <ManufacturerDescription>KV6420 PCI arbitrary waveform generator, 8 channels</ManufacturerDescription>\n";
  if (!http.empty() && !id.addresses.empty()) {
    // Takes the port from the first HTTP entry with its colon: an entry ending in :8080 gives
    // ":8080". The last colon is searched for, as earlier ones can belong to a scheme or an IPv6
    // host. The entry must contain a colon, because substr throws when rfind finds none.
    const std::string port = http.front().substr(http.front().rfind(':'));
    x += "  <IdentificationURL>http://" + XmlEscape(UrlHost(id.addresses.front())) + port +
         "/lxi/identification</IdentificationURL>\n";
  }
  for (const LanAddress& a : id.addresses) {
    x += "  <Interface xsi:type=\"lxi:NetworkInformation\" InterfaceType=\"LXI\" IPType=\"";
    x += a.ipv6 ? "IPv6" : "IPv4";
    x += "\" InterfaceName=\"" + XmlEscape(a.interface) + "\">\n";
    // Lists only the resources that reach this address. The :: on both sides makes the host match
    // as a whole, so one ending in .1 does not pick up another ending in .10.
    for (const std::string& r : id.resources)
      if (r.find("::" + UrlHost(a) + "::") != std::string::npos)
        x += "    <InstrumentAddressString>" + XmlEscape(r) + "</InstrumentAddressString>\n";
    x += "    <Hostname>" + XmlEscape(id.hostname) + "</Hostname>\n";
    x += "    <IPAddress>" + XmlEscape(a.ip) + "</IPAddress>\n";
    x += "    <SubnetMask>" + XmlEscape(a.netmask) + "</SubnetMask>\n";
    // Read from sysfs by interface name; the element stays empty when there is no such file.
    x += "    <MACAddress>" + XmlEscape(FirstLine("/sys/class/net/" + a.interface + "/address")) + "</MACAddress>\n";
    // Gateway reads the IPv4 routing table only, so an IPv6 address gets the unspecified address
    // without a lookup.
    x += "    <Gateway>" + XmlEscape(a.ipv6 ? "::" : Gateway(a.interface)) + "</Gateway>\n";
    // The host's network is the host's to set up; this server sets nothing.
    x += "    <DHCPEnabled>false</DHCPEnabled>\n    <AutoIPEnabled>false</AutoIPEnabled>\n  </Interface>\n";
  }
  x += "  <LXIVersion>1.4</LXIVersion>\n</LXIDevice>\n";
  return x;
}

std::string WelcomePage(const LanIdentity& id) {
  std::string items;
  // Inserts the value as it stands, since some values carry markup of their own; callers must
  // escape the text they pass.
  auto item = [&](const char* name, const std::string& value) {
    items += "<tr><th>" + std::string(name) + "</th><td>" + value + "</td></tr>\n";
  };
  item("Model", XmlEscape(id.model));
  item("Manufacturer", XmlEscape(id.manufacturer));
  item("Serial number", XmlEscape(id.serial));
  item("Firmware", XmlEscape(id.firmware));
  item("Host name", XmlEscape(id.hostname));
  std::string addresses, resources;
  // Each entry is escaped before it is joined, so that the <br> between entries stays markup.
  for (const LanAddress& a : id.addresses) addresses += (addresses.empty() ? "" : "<br>") + XmlEscape(a.ip);
  for (const std::string& r : id.resources) resources += (resources.empty() ? "" : "<br>") + XmlEscape(r);
  item("Addresses", addresses);
  item("VISA resources", "<code>" + resources + "</code>");
  // The script polls again 500 ms after each answer or failure and rebuilds the cards only when
  // the generation has changed and is above 0. It fills in text through textContent, so card data
  // needs no HTML escaping. Each channel gets a lane of 320 / 8 = 40 pixels, where code 0 lies at
  // 38 from the lane's top and 4095 at 2. The channel data are pairs, each drawn as one vertical
  // stroke between its two codes.
  return R"page(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>)page" + XmlEscape(id.model + " " + id.serial + " on " + id.hostname) +
         R"page(</title>
<style>
body{font-family:sans-serif;margin:1.5em;color:#222}
table{border-collapse:collapse}th,td{text-align:left;padding:.2em .8em;vertical-align:top}
th{color:#555;font-weight:normal}
section.card{border:1px solid #ccc;border-radius:6px;padding:.5em 1em;margin:1em 0}
section.card.closed{color:#888}
canvas{border:1px solid #ddd;background:#fcfcfc}
.note{color:#777;font-size:90%}
</style></head><body>
<h1>)page" + XmlEscape(id.manufacturer + " " + id.model) +
         R"page(</h1>
<p class="note">An LXI-style instrument (not LXI certified). <a href="/lxi/identification">Identification document</a>.</p>
<table id="identity">
)page" + items + R"page(</table>
<h2>Cards</h2>
<div id="cards"><p>Reading the cards...</p></div>
<script>
"use strict";
const colours = ["#1f77b4","#ff7f0e","#2ca02c","#d62728","#9467bd","#8c564b","#e377c2","#7f7f7f"];
let shown = -1;
function text(tag, t, cls) { const e = document.createElement(tag); e.textContent = t; if (cls) e.className = cls; return e; }
function row(table, name, value) {
  const tr = table.insertRow(); tr.appendChild(text("th", name)); tr.appendChild(text("td", value));
}
function draw(canvas, picture) {
  const g = canvas.getContext("2d"), w = canvas.width, lane = canvas.height / 8;
  g.clearRect(0, 0, w, canvas.height);
  picture.channels.forEach((pairs, ch) => {
    g.strokeStyle = colours[ch]; g.fillStyle = "#444"; g.font = "11px sans-serif";
    g.fillText("CH" + (ch + 1), 2, ch * lane + 12);
    const n = pairs.length / 2; if (!n) return;
    g.beginPath();
    for (let c = 0; c < n; c++) {
      const x = 36 + c * (w - 40) / n;
      const y = v => ch * lane + lane - 2 - v * (lane - 4) / 4095;
      g.moveTo(x, y(pairs[2 * c])); g.lineTo(x, y(pairs[2 * c + 1]) - 0.5);
    }
    g.stroke();
  });
}
function card(c) {
  const s = document.createElement("section");
  s.className = "card" + (c.open ? "" : " closed"); s.id = "card-" + c.slot;
  s.appendChild(text("h3", "Card " + c.slot));
  const t = document.createElement("table"); s.appendChild(t);
  row(t, "Open", c.open ? "yes" : "no");
  if (!c.open) return s;
  row(t, "Serial", String(c.serial));
  row(t, "Run state", c.run);
  row(t, "Clock", c.clock + " Hz");
  row(t, "Trigger", c.trigger);
  if (c.unreadable) { s.appendChild(text("p", "Memory unreadable: " + c.unreadable)); return s; }
  if (!c.program) { s.appendChild(text("p", "Reading the card's memory ...", "note")); return s; }
  const p = c.program;
  s.appendChild(text("h4", "Program"));
  const segs = document.createElement("table"); s.appendChild(segs);
  const head = segs.insertRow();
  ["Segment", "Data words", "Samples per channel", "Repeat", "Triggered"].forEach(h => head.appendChild(text("th", h)));
  p.segments.forEach(g => {
    const r = segs.insertRow();
    [String(g.segment), g.data_start + " to " + g.data_end, String(g.samples_per_channel),
     g.repeat === null ? "-" : String(g.repeat), g.triggered ? "yes" : "no"]
      .forEach(v => r.appendChild(text("td", v)));
  });
  if (!p.segments.length) s.appendChild(text("p", "No segment found."));
  p.findings.forEach(f => s.appendChild(text("p", (f.error ? "Error: " : "Note: ") + f.text, "note")));
  s.appendChild(text("h4", "One pass, " + c.picture.samples + " samples per channel" +
                     (c.picture.whole ? "" : " (the first ones)")));
  const canvas = document.createElement("canvas"); canvas.width = 720; canvas.height = 320;
  s.appendChild(canvas); draw(canvas, c.picture);
  s.appendChild(text("p", p.assumptions, "note"));
  return s;
}
async function poll() {
  try {
    const r = await fetch("/status.json", {cache: "no-store"});
    const st = await r.json();
    if (st.generation !== shown && st.generation > 0) {
      shown = st.generation;
      const box = document.getElementById("cards");
      box.replaceChildren(...st.cards.map(card));
      box.dataset.generation = String(shown);
    }
  } catch (e) { /* the server is away: try again */ }
  setTimeout(poll, 500);
}
poll();
</script>
</body></html>
)page";
}

}  // namespace kv6420::server
