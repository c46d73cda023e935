// The simulated EEPROM's image files (KV6420_SIM eeprom=PATH).
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "pci/sim/sim_world.h"

namespace kv6420::sim {

std::string EepromPathFor(const std::string& base, int card) {
  return card == 1 ? base : base + "." + std::to_string(card);
}

bool LoadEepromFile(const std::string& path, Eeprom::Image* image, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "KV6420_SIM: cannot read EEPROM image " + path;
    return false;
  }
  std::string line;
  int count = 0, line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    char* end = nullptr;
    unsigned long v = std::strtoul(line.c_str(), &end, 16);
    bool digits = line.size() <= 4 && end == line.c_str() + line.size();
    if (!digits || count >= Eeprom::kWords) {
      *error = "KV6420_SIM: EEPROM image " + path + " line " + std::to_string(line_no) +
               " is not one of 64 four-digit hexadecimal words";
      return false;
    }
    (*image)[count++] = static_cast<uint16_t>(v);
  }
  if (count != Eeprom::kWords) {
    *error = "KV6420_SIM: EEPROM image " + path + " holds " + std::to_string(count) +
             " words, not 64";
    return false;
  }
  return true;
}

void SaveEepromFile(const std::string& path, const Eeprom::Image& image) {
  std::string temp = path + ".new";
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) return;
  bool ok = std::fprintf(f, "# KV6420 simulated EEPROM, 64 words\n") > 0;
  for (uint16_t w : image) ok = ok && std::fprintf(f, "%04X\n", w) > 0;
  ok = (std::fflush(f) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (ok) std::rename(temp.c_str(), path.c_str());
  else std::remove(temp.c_str());
}

}  // namespace kv6420::sim
