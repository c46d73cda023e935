// Framing: a byte stream cut into program messages, blocks kept whole, the
// message buffers they live in.
#include "server/scpi_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "server/scpi_text.h"

namespace kv6420::scpi {

using namespace text;

namespace {

constexpr uint64_t kReserveAhead = uint64_t{4} << 20;
// A message this short before a block moves to align the block's data.
constexpr size_t kShortEnoughToShift = 4096;

}  // namespace

Bytes::Bytes(Bytes&& other) noexcept
    : data_(other.data_), front_(other.front_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.front_ = other.size_ = other.capacity_ = 0;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    Release();
    std::swap(data_, other.data_);
    std::swap(front_, other.front_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  return *this;
}

namespace {

// Large message buffers are kept for the next message rather than given back
// to the system: a fresh one costs a page fault and a zeroed page for every
// 4 KiB the socket fills, more than the copies the server avoids. A few are
// kept, of a bounded size; they are taken and given on any thread.
class Spares {
 public:
  static constexpr size_t kSmallest = size_t{256} << 10;
  static constexpr size_t kLargest = size_t{16} << 20;
  static constexpr size_t kKept = 2;

  // A kept buffer of at least n bytes (and its capacity), or null.
  char* Take(size_t n, size_t* capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count_; ++i) {
      if (kept_[i].capacity < n) continue;
      char* p = kept_[i].data;
      *capacity = kept_[i].capacity;
      kept_[i] = kept_[--count_];
      return p;
    }
    return nullptr;
  }
  // Keeps the buffer, or frees it.
  void Give(char* p, size_t capacity) {
    if (!p) return;
    if (capacity >= kSmallest && capacity <= kLargest) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ < kKept) {
        kept_[count_++] = {p, capacity};
        return;
      }
    }
    std::free(p);
  }

 private:
  struct Kept {
    char* data;
    size_t capacity;
  };
  std::mutex mutex_;
  Kept kept_[kKept] = {};
  size_t count_ = 0;
};

Spares& TheSpares() {
  static Spares* spares = new Spares;  // never destroyed: messages may outlive statics at exit
  return *spares;
}

}  // namespace

Bytes::~Bytes() { TheSpares().Give(data_, capacity_); }

void Bytes::Release() {
  TheSpares().Give(data_, capacity_);
  data_ = nullptr;
  front_ = size_ = capacity_ = 0;
}

void Bytes::Reserve(size_t n) {
  if (capacity_ - size_ >= n) return;
  const size_t want = std::max({size_ + n, capacity_ + capacity_ / 2, size_t{64}});
  // A spare when little is to be copied into it; realloc moves large contents by remapping.
  if (want >= Spares::kSmallest && size_ <= Spares::kSmallest) {
    size_t capacity = 0;
    if (char* spare = TheSpares().Take(want, &capacity)) {
      if (size_ > 0) std::memcpy(spare, data_, size_);
      TheSpares().Give(data_, capacity_);
      data_ = spare;
      capacity_ = capacity;
      return;
    }
  }
  char* grown = static_cast<char*>(std::realloc(data_, want));
  if (!grown) throw std::bad_alloc();
  data_ = grown;
  capacity_ = want;
}

void Bytes::Append(const char* p, size_t n) {
  Reserve(n);
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

void Bytes::AlignEnd(size_t alignment, size_t short_enough) {
  if (size() > short_enough) return;
  Reserve(alignment);
  // malloc's buffers are aligned at least this far.
  const size_t pad = (alignment - size_ % alignment) % alignment;
  if (pad == 0) return;
  std::memmove(data_ + front_ + pad, data_ + front_, size_ - front_);
  front_ += pad;
  size_ += pad;
}

char* Framer::BlockSpace(size_t* room) {
  *room = 0;
  if (state_ != State::kBlockData || !storing_ || block_left_ == 0) return nullptr;
  char* at = current_.bytes.Space(room);
  if (*room == 0) {
    current_.bytes.Reserve(static_cast<size_t>(std::min<uint64_t>(block_left_, kReserveAhead)));
    at = current_.bytes.Space(room);
  }
  *room = static_cast<size_t>(std::min<uint64_t>(*room, block_left_));
  return at;
}

void Framer::BlockReceived(size_t n) {
  // The block's length was checked against the limits when it was announced.
  current_.bytes.Commit(n);
  partial_ = true;
  cr_pending_ = false;
  block_left_ -= n;
  if (block_left_ == 0) state_ = State::kText;
  block_ended_ = block_left_ == 0;
}

void Framer::Refuse(int code, std::string detail) {
  if (!current_.error) current_.error = {code, std::move(detail)};
  storing_ = false;
  current_.bytes.Release();
  current_.large.reset();
}

void Framer::Store(const char* p, size_t n) {
  partial_ = true;
  if (!storing_) return;
  if (current_.bytes.size() + n > message_limit_) {
    Refuse(kTooMuchData, "message longer than " + std::to_string(message_limit_) + " bytes");
    return;
  }
  current_.bytes.Append(p, n);
}

bool Framer::TakeLarge() {
  if (current_.large) return true;  // the message's second large block shares its place
  std::shared_ptr<LargeBlockSlot> slot = limits_.large;
  if (!slot || slot->taken.exchange(true)) return false;
  current_.large = std::shared_ptr<void>(slot.get(), [slot](void*) { slot->taken = false; });
  message_limit_ = limits_.max_message + (limits_.max_large_block - limits_.max_block);
  return true;
}

void Framer::EndMessage(std::deque<Message>& out) {
  if (storing_ && cr_pending_ && !current_.bytes.empty()) current_.bytes.PopBack();
  if (!current_.bytes.empty() || current_.error) out.push_back(std::move(current_));
  current_ = Message{};
  message_limit_ = limits_.max_message;
  partial_ = false;
  storing_ = true;
  text_bytes_ = 0;
  cr_pending_ = false;
  block_ended_ = false;
  state_ = State::kText;
}

void Framer::Feed(std::string_view data, std::deque<Message>& out) {
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    if (state_ != State::kBlockData) block_ended_ = false;
    switch (state_) {
      case State::kText:
      case State::kQuote: {
        // A run of ordinary bytes at once.
        const char* q = p;
        if (state_ == State::kText) {
          while (q < end && *q != '\n' && *q != '"' && *q != '\'' && *q != '#') ++q;
        } else {
          while (q < end && *q != '\n' && *q != quote_) ++q;
        }
        if (q > p) {
          text_bytes_ += static_cast<size_t>(q - p);
          if (text_bytes_ > limits_.max_text)
            Refuse(kTooMuchData, "line longer than " + std::to_string(limits_.max_text) + " bytes");
          Store(p, static_cast<size_t>(q - p));
          cr_pending_ = q[-1] == '\r';
          p = q;
          continue;
        }
        const char c = *p++;
        if (c == '\n') {
          EndMessage(out);
          continue;
        }
        ++text_bytes_;
        Store(&c, 1);
        cr_pending_ = false;
        if (state_ == State::kQuote) {
          state_ = State::kText;  // the closing quote; a doubled one reopens at once
        } else if (c == '#') {
          state_ = State::kHash;
        } else {
          state_ = State::kQuote;
          quote_ = c;
        }
        continue;
      }
      case State::kHash: {
        const char c = *p;
        if (c >= '1' && c <= '9') {
          digits_left_ = c - '0';
          block_length_ = 0;
          state_ = State::kBlockLength;
          Store(p++, 1);
        } else if (c == '0') {
          Refuse(kInvalidBlockData, "indefinite-length block (#0) not accepted");
          Store(p++, 1);
          state_ = State::kText;
        } else {
          state_ = State::kText;  // #H, #Q, #B numbers, or not a block: text again
        }
        continue;
      }
      case State::kBlockLength: {
        const char c = *p;
        if (c < '0' || c > '9') {
          Refuse(kInvalidBlockData, "block length digits expected");
          state_ = State::kText;
          continue;
        }
        block_length_ = block_length_ * 10 + static_cast<uint64_t>(c - '0');
        Store(p++, 1);
        if (--digits_left_ > 0) continue;
        if (block_length_ > limits_.max_block && block_length_ <= limits_.max_large_block && storing_) {
          if (!TakeLarge())
            Refuse(kTooMuchData, "block of " + std::to_string(block_length_) +
                                     " bytes while another connection's block of over " +
                                     std::to_string(limits_.max_block) +
                                     " bytes is in the server; one such block at a time: send it again later");
        } else if (block_length_ > limits_.max_block) {
          Refuse(kTooMuchData, "block of " + std::to_string(block_length_) + " bytes; at most " +
                                   std::to_string(limits_.max_large_block));
        }
        if (current_.bytes.size() + block_length_ > message_limit_)
          Refuse(kTooMuchData, "message of more than " + std::to_string(message_limit_) + " bytes");
        block_left_ = block_length_;
        state_ = block_left_ > 0 ? State::kBlockData : State::kText;
        // Room for the data as it comes, but not for a size only announced;
        // words start on a word boundary, to be used where they lie.
        if (storing_) {
          current_.bytes.AlignEnd(8, kShortEnoughToShift);
          current_.bytes.Reserve(static_cast<size_t>(std::min<uint64_t>(block_left_, kReserveAhead)));
        }
        continue;
      }
      case State::kBlockData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block_left_, static_cast<uint64_t>(end - p)));
        Store(p, n);
        p += n;
        block_left_ -= n;
        cr_pending_ = false;
        if (block_left_ == 0) state_ = State::kText;
        block_ended_ = block_left_ == 0;
        continue;
      }
    }
  }
}

}  // namespace kv6420::scpi
