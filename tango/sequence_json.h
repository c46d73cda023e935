// A sequence's JSON form (format "kv6420-sequence", version 1) read into
// what the session loads. The server takes one segment for now; when the
// core's sequence model is there, LoadSequence hands the text to it instead
// and this reader goes. Everything is checked before anything is written:
// a refused text throws rules::ArgumentError naming the place.
#ifndef KV6420_TANGO_SEQUENCE_JSON_H
#define KV6420_TANGO_SEQUENCE_JSON_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv6420::tango {

// Channels that get the same samples share one download.
struct Lane {
  uint32_t channels = 0;  // mask, bit c-1 for channel c
  std::vector<uint16_t> samples;
};

struct SegmentLoad {
  std::string name;
  int64_t samples = 0;
  bool triggered = false;
  std::optional<uint32_t> clock;
  std::vector<Lane> lanes;  // together they cover all eight channels
};

// `file_root`: the only directory `file` sources may name files in (after
// resolving links); empty refuses every `file` source.
SegmentLoad ReadSegmentJson(const std::string& text, const std::string& file_root);

}  // namespace kv6420::tango

#endif
