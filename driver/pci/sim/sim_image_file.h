// The file a simulated card keeps its EEPROM in (eeprom=PATH): 64 lines of
// four hexadecimal digits, one word each, '#' starting a comment line. A
// card is one card, as a real one is: while a process has it open, that
// process holds PATH.lock, and a second process cannot open it.
#ifndef KV6420_SIM_IMAGE_FILE_H
#define KV6420_SIM_IMAGE_FILE_H

#include <string>
#include <string_view>

#include "pci/sim/sim_eeprom.h"

namespace kv6420::sim {

// More than any image file with its comments needs; a longer file is refused.
constexpr size_t kMaxImageFileBytes = 64 * 1024;

// The image in the file's text; false with *error naming the line otherwise.
bool ParseImageText(std::string_view text, const std::string& path, Eeprom::Image* image, std::string* error);

enum class ImageLoad { kLoaded, kMissing, kBad };
// Reads and parses PATH. kMissing: no file yet (the card keeps its image).
ImageLoad LoadImageFile(const std::string& path, Eeprom::Image* image, std::string* error);

// Takes PATH.lock for this process and loads the file as it is now (another
// process may have programmed words since power-up): *image is replaced when
// the file exists. False, with nothing held, when another process holds the
// card ("card in use by another process") or the file is unreadable.
bool HoldImageFile(const std::string& path, Eeprom::Image* image, std::string* error);
void ReleaseImageFile(const std::string& path);

// Saves the image after the chip programmed a word. On failure the file is
// left as it was, *error says why, and *image becomes the image the file
// still holds: the word counts as not programmed, so a read-back shows it.
bool SaveProgrammedImage(const std::string& path, Eeprom::Image* image, std::string* error);

}  // namespace kv6420::sim

#endif
