/*
 * Converts 16-bit words to little-endian bytes and back, reading the bytes in place when host
 * order and alignment allow it and building a new buffer otherwise.
 */
#include "server/word_blocks.h"

#include <bit>

namespace kv6420::server {

std::string LittleEndian(const std::vector<uint16_t>& words) {
  std::string bytes(words.size() * 2, '\0');
  for (size_t i = 0; i < words.size(); ++i) {
    bytes[2 * i] = static_cast<char>(words[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(words[i] >> 8);
  }
  return bytes;
}

WordBuffer Words(std::string_view bytes, std::shared_ptr<const void> owner) {
  // An odd last byte is left out: 5 bytes give 2 words.
  const size_t n = bytes.size() / 2;
  if constexpr (std::endian::native == std::endian::little) {
    if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint16_t) == 0)
      return WordBuffer(std::move(owner), reinterpret_cast<const uint16_t*>(bytes.data()), n);
  }
  WordBuffer words(n);
  // unsigned char keeps a low byte such as 0x80 from being sign-extended over the high byte.
  for (size_t i = 0; i < n; ++i)
    words.writable()[i] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return words;
}

}  // namespace kv6420::server
