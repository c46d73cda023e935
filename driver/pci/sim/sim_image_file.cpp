/*
 * Carries a simulated EEPROM's 64 words across runs in a text file, and lets one process at a time
 * own that file. Holding a path locks it, loads it and records the lock and the loaded words in a
 * process-wide map; releasing the path ends both. In between, each save renders all the words as
 * text and replaces the file, and a save that fails falls back on the recorded words. Nothing here
 * guards the map, so calls that touch it must not run at the same time.
 */
#include "pci/sim/sim_image_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "file_replace.h"
#include "pci/pci_access.h"
#include "pci/sim/sim_world.h"

namespace kv6420::sim {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A card file this process holds: the lock and the image the file holds.
struct Held {
  int lock_fd = -1;
  // The rollback copy: set when the file is taken, refreshed after each successful save and handed
  // back when a save fails.
  Eeprom::Image image{};
};

std::map<std::string, Held>& HeldFiles() {
  static std::map<std::string, Held> held;
  return held;
}

std::string ImageText(const Eeprom::Image& image) {
  std::string text = "# KV6420 simulated EEPROM, 64 words\n";
  // Four digits, the newline and the terminating zero need six bytes, and a 16-bit word never
  // prints more than four digits.
  char line[8];
  for (uint16_t w : image) {
    std::snprintf(line, sizeof line, "%04X\n", w);
    text += line;
  }
  return text;
}

}  // namespace

bool ParseImageText(std::string_view text, const std::string& path, Eeprom::Image* image, std::string* error) {
  // Words collect in a local array, so *image stays untouched unless the whole text is good.
  Eeprom::Image words{};
  int count = 0, line_no = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    ++line_no;
    // Skipped lines still count in line_no, so an error names the line an editor would show.
    if (line.empty() || line[0] == '#') continue;
    uint32_t v = 0;
    // One to four digits pass: "A5" reads as 0x00A5.
    bool digits = line.size() <= 4;
    for (char c : line) {
      const int d = HexDigit(c);
      digits = digits && d >= 0;
      // A bad character gives d = -1, which the mask turns into 15; the value no longer matters
      // because digits is already false.
      v = (v << 4) | static_cast<uint32_t>(d & 15);
    }
    // The count is tested before the store, so a 65th word is refused instead of landing past the
    // array.
    if (!digits || count >= Eeprom::kWords) {
      *error = "KV6420_SIM: EEPROM image " + path + " line " + std::to_string(line_no) +
               " is not one of 64 four-digit hexadecimal words";
      return false;
    }
    words[count++] = static_cast<uint16_t>(v);
  }
  if (count != Eeprom::kWords) {
    *error = "KV6420_SIM: EEPROM image " + path + " holds " + std::to_string(count) + " words, not 64";
    return false;
  }
  *image = words;
  return true;
}

ImageLoad LoadImageFile(const std::string& path, Eeprom::Image* image, std::string* error) {
  std::string text, why;
  switch (files::ReadFile(path, kMaxImageFileBytes, &text, &why)) {
    case files::ReadResult::kMissing: return ImageLoad::kMissing;
    case files::ReadResult::kFailed: *error = "KV6420_SIM: cannot read EEPROM image: " + why; return ImageLoad::kBad;
    case files::ReadResult::kRead: break;
  }
  return ParseImageText(text, path, image, error) ? ImageLoad::kLoaded : ImageLoad::kBad;
}

bool HoldImageFile(const std::string& path, Eeprom::Image* image, std::string* error) {
  const std::string lock_path = path + ".lock";
  // The image file itself is replaced by rename on every save, so the lock
  // lives in a file of its own that is never replaced.
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open the lock of simulated EEPROM " + lock_path + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB makes a held card fail at once instead of waiting for its holder.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? "card in use by another process (eeprom=" + path + ")"
                                  : "cannot lock " + lock_path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  // Starts from the caller's words, so when no file exists yet they become both the result and the
  // rollback copy.
  Held held{fd, *image};
  // Loading comes after locking; the other way round, another holder could save between the two
  // and its words would be missed.
  if (LoadImageFile(path, &held.image, error) == ImageLoad::kBad) {
    close(fd);
    return false;
  }
  *image = held.image;
  HeldFiles()[path] = held;
  return true;
}

// A path that is not held is ignored. The lock file stays on disk for the next holder to open.
void ReleaseImageFile(const std::string& path) {
  auto it = HeldFiles().find(path);
  if (it == HeldFiles().end()) return;
  close(it->second.lock_fd);  // drops the lock
  HeldFiles().erase(it);
}

bool SaveProgrammedImage(const std::string& path, Eeprom::Image* image, std::string* error) {
  auto it = HeldFiles().find(path);
  std::string why;
  if (files::ReplaceFile(path, ImageText(*image), &why)) {
    if (it != HeldFiles().end()) it->second.image = *image;
    return true;
  }
  *error = "simulated EEPROM " + path + ": the programmed word cannot be saved, so the chip keeps its old word (" +
           why + ")";
  // Without a held entry there is no earlier image to return, so *image keeps the new words.
  if (it != HeldFiles().end()) *image = it->second.image;
  return false;
}

std::string CardFilePath(const std::string& base, int card) {
  return card == 1 ? base : base + "." + std::to_string(card);
}

// Saves what the chip programmed; a word that cannot be saved is not kept
// (the chip reads back its old word) and is reported, never lost in silence.
void SaveProgrammed(Card* card) {
  Eeprom::Image image = card->bridge.eeprom().image();
  std::string error;
  if (SaveProgrammedImage(card->eeprom_path, &image, &error)) return;
  // set_word stores straight into the chip's array without calling on_programmed, so putting the
  // old words back does not start another save.
  for (int k = 0; k < Eeprom::kWords; ++k) card->bridge.eeprom().set_word(k, image[k]);
  PciSetLastError(error);
  std::fprintf(stderr, "kv6420: %s\n", error.c_str());
}

}  // namespace kv6420::sim
