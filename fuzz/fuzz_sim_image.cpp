// The simulated card's EEPROM file (eeprom=PATH) as it is loaded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pci/sim/sim_image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kv6420::sim::kMaxImageFileBytes) return 0;  // refused unread
  kv6420::sim::Eeprom::Image image{};
  image.fill(0xA5A5);
  const kv6420::sim::Eeprom::Image before = image;
  std::string error;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!kv6420::sim::ParseImageText(text, "image", &image, &error)) {
    if (error.empty() || image != before) std::abort();  // refused: said why, and nothing taken
    return 0;
  }
  // A taken file is written back word for word.
  std::string again;
  char line[8];
  for (uint16_t w : image) {
    std::snprintf(line, sizeof line, "%04X\n", w);
    again += line;
  }
  kv6420::sim::Eeprom::Image reread{};
  if (!kv6420::sim::ParseImageText(again, "image", &reread, &error) || reread != image) std::abort();
  return 0;
}
