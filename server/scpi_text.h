// What the SCPI parser's parts share: byte classes, case-blind words, text
// fit for an error message, and the bounds that keep input sane.
#ifndef KV6420_SERVER_SCPI_TEXT_H
#define KV6420_SERVER_SCPI_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kv6420::scpi::text {

// Longest mnemonic IEEE 488.2 allows, and bounds that keep numbers sane.
constexpr size_t kMaxMnemonic = 12;
constexpr size_t kMaxSuffixDigits = 6;
constexpr size_t kMaxNumberDigits = 255;
constexpr size_t kMaxExponentDigits = 4;
constexpr size_t kMaxDetail = 160;

// Bytes as ints; -1 stands past the end and is none of these.
inline bool IsWhite(int c) { return c >= 0 && c <= 0x20 && c != '\n'; }
inline bool IsAlpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }
inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Header text fit for an error message: printable ASCII, short. (Quotes
// stay: an error entry is a SCPI string, which doubles them.)
inline std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kMaxDetail)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7F) ? '?' : c;
  }
  if (text.size() > kMaxDetail) out += "...";
  return out;
}

}  // namespace kv6420::scpi::text

#endif
