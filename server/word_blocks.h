// 16-bit words between SCPI blocks and card jobs: a block's little-endian
// words taken where they lie, and words sent back as a block's bytes.
#ifndef KV6420_SERVER_WORD_BLOCKS_H
#define KV6420_SERVER_WORD_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv6420::server {

std::string LittleEndian(const std::vector<uint16_t>& words);

// 16-bit words for a card job, shared by the job's copies rather than
// copied: either words of their own (not zeroed before they are filled) or a
// block's words where they lie in their message, which they keep alive.
class WordBuffer {
 public:
  WordBuffer() = default;
  explicit WordBuffer(size_t n) {
    std::shared_ptr<uint16_t[]> own(new uint16_t[n]);
    own_ = own.get();
    data_ = own.get();
    owner_ = std::move(own);
    size_ = n;
  }
  WordBuffer(std::shared_ptr<const void> owner, const uint16_t* words, size_t n)
      : owner_(std::move(owner)), data_(words), size_(n) {}
  const uint16_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint16_t operator[](size_t i) const { return data_[i]; }
  // Only for words of their own.
  uint16_t* writable() { return own_; }

 private:
  std::shared_ptr<const void> owner_;
  const uint16_t* data_ = nullptr;
  uint16_t* own_ = nullptr;
  size_t size_ = 0;
};

// A block's little-endian words. On a little-endian host a block on a word
// boundary (the framer puts it on one) is used where it lies, kept alive by
// `owner`; otherwise it is copied.
WordBuffer Words(std::string_view bytes, std::shared_ptr<const void> owner);

}  // namespace kv6420::server

#endif
