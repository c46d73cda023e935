/*
 * Turns the KV6420_SIM text into a Settings value. The text is split at commas, each item at its
 * first '=', and the key picks the check its value must pass. Every branch reports through one ok
 * flag, and the first bad item ends the parse with *out unchanged.
 */
#include "pci/sim/sim_settings.h"

#include "pci/sim/sim_card.h"

namespace kv6420::sim {
namespace {

// A whole unsigned number no larger than max: decimal, or hexadecimal after
// "0x". Leading zeros are decimal: "010" is ten, never octal eight.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and fails at the
  // 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t first = hex ? 2 : 0;
  if (text.size() <= first) return false;
  uint64_t v = 0;
  for (size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return false;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // Checking after every digit keeps v at or below max before the next multiplication, so the
    // limits used here, at most 0xFFFFFFFF, cannot overflow 64 bits.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// Empty parts are kept: "1::0" gives three parts, the middle one empty, and empty text gives one
// empty part.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    // When no separator is left, at is npos and the length still exceeds what remains, so substr
    // takes the rest.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

bool ParseSettings(const std::string& text, Settings* out, std::string* error) {
  // Starts from the defaults. A repeated key overrides the earlier one, except openfail and stuck,
  // which add up.
  Settings s;
  // Empty text means all defaults; without this test it would split into one empty item and be
  // rejected, as a trailing comma is.
  if (!text.empty()) {
    for (const std::string& item : Split(text, ',')) {
      // Only the first '=' separates, so a path may contain '=' but not a comma.
      size_t eq = item.find('=');
      std::string key = item.substr(0, eq);
      std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
      uint64_t n = 0;
      bool ok = eq != std::string::npos;
      // An item without '=' matches no key and goes straight to the error below.
      if (!ok) {
      } else if (key == "cards") {
        ok = ParseNumber(value, kMaxCards, &n);
        // Values are stored even when the check failed; that is harmless because s is then
        // dropped.
        s.cards = static_cast<uint32_t>(n);
      } else if (key == "id") {
        ok = ParseNumber(value, 0xFFFFFFFFull, &n);
        s.id = static_cast<uint32_t>(n);
      } else if (key == "driver") {
        ok = value == "down";
        s.driver_down = ok;
      } else if (key == "openfail") {
        ok = ParseNumber(value, kMaxCards, &n) && n >= 1;
        s.open_fail.push_back(static_cast<uint32_t>(n));
      } else if (key == "stuck") {
        std::vector<std::string> f = Split(value, ':');
        uint64_t w = 0, b = 0, v = 0;
        // The part count is tested first, so f[1] and f[2] exist when read. "stuck=100:3:1" forces
        // bit 3 of word 100 to 1.
        ok = f.size() == 3 && ParseNumber(f[0], kMemoryWords - 1, &w) && ParseNumber(f[1], 15, &b) &&
             ParseNumber(f[2], 1, &v);
        s.stuck.push_back({static_cast<uint32_t>(w), static_cast<int>(b), static_cast<int>(v)});
      } else if (key == "eepromstuck") {
        std::vector<std::string> f = Split(value, ':');
        uint64_t b = 0, v = 0;
        ok = f.size() == 2 && ParseNumber(f[0], 15, &b) && ParseNumber(f[1], 1, &v);
        s.eeprom_stuck_bit = static_cast<int>(b);
        s.eeprom_stuck_value = static_cast<int>(v);
      } else if (key == "trace") {
        ok = !value.empty();
        s.trace_path = value;
      } else if (key == "timing") {
        // "fast" restates the default, so a later timing=fast undoes an earlier timing=real.
        ok = value == "real" || value == "fast";
        s.real_time = value == "real";
      } else if (key == "eeprom") {
        ok = !value.empty();
        s.eeprom_path = value;
      } else if (key == "memory") {
        ok = !value.empty();
        s.memory_path = value;
      } else {
        ok = false;
      }
      if (!ok) {
        *error = "KV6420_SIM: bad item '" + item +
                 "' (expected cards=0..16, id=0xVVVVDDDD, driver=down, openfail=K, "
                 "stuck=WORD:BIT:0|1, eepromstuck=BIT:0|1, trace=PATH, eeprom=PATH, memory=PATH or timing=real)";
        return false;
      }
    }
  }
  *out = std::move(s);
  return true;
}

}  // namespace kv6420::sim
