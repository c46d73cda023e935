// A sequence's file sources: each opened once under the front end's policy,
// read from what was opened (never by its name again), and kept by the
// file's identity, so that a file named many ways is read once.
#ifndef KV6420_CORE_SEQUENCE_SOURCES_H
#define KV6420_CORE_SEQUENCE_SOURCES_H

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/sequence/model.h"
#include "core/waveform_files.h"

namespace kv6420::core {

// The most bytes of files one sequence's sources may bring in, all files
// together: four times a full card of CSV text, far past any real sequence,
// well short of what a server can hold for every client.
constexpr int64_t kMaxSequenceSourceBytes = 512ll << 20;

// A source file as read: its samples, or why it cannot be used.
struct LoadedFile {
  std::string error;  // why it cannot be used
  int error_line = 0;
  bool text = false;  // a waveform text file: one channel
  std::vector<uint16_t> text_samples;
  std::vector<size_t> text_lines;  // the line of each text value (only when one is above 4095)
  WaveformFileData data;
};

// How a confined source is opened: openat2 with RESOLVE_BENEATH, or, where
// the kernel has no openat2, one component at a time with O_NOFOLLOW (links
// are then refused, not followed). kWalk forces the second, for its tests.
enum class BeneathOpen { kOpenat2, kWalk };

// Opens the source `name` (relative to base_dir unless absolute) as the
// policy allows: a name holding a control byte is refused; kWithin resolves
// and opens it in one step beneath the policy's directory, so that no link or
// rename can lead the open out of it; every open is O_NONBLOCK, and only a
// regular file (judged by fstat on the descriptor) is kept. Returns the
// descriptor, ready to read, and its *st; -1 with *error the problem's text.
int OpenSource(const std::string& base_dir, const std::string& name, const FilePolicy& policy, struct stat* st,
               std::string* error, BeneathOpen how = BeneathOpen::kOpenat2);

class SourceFiles {
 public:
  SourceFiles(std::string base_dir, FilePolicy policy, int64_t max_bytes = kMaxSequenceSourceBytes,
              BeneathOpen how = BeneathOpen::kOpenat2)
      : base_dir_(std::move(base_dir)), policy_(std::move(policy)), max_bytes_(max_bytes), how_(how) {}

  // The file `name` gives, read once for all the names that reach it.
  const LoadedFile& Load(const std::string& name, SampleScaling scaling);

  int files_read() const { return files_read_; }
  int64_t bytes_read() const { return bytes_; }

 private:
  // The file itself, as it stands: device, inode, size, modification time;
  // with what is made of it.
  using Identity = std::tuple<dev_t, ino_t, off_t, time_t, long, WaveformFileKind, SampleScaling>;

  void Read(int fd, const std::string& name, SampleScaling scaling, LoadedFile& f);

  std::string base_dir_;
  FilePolicy policy_;
  int64_t max_bytes_;
  BeneathOpen how_;
  int files_read_ = 0;
  int64_t bytes_ = 0;
  std::map<std::pair<std::string, SampleScaling>, const LoadedFile*> by_name_;
  std::map<Identity, LoadedFile> by_identity_;
  std::deque<LoadedFile> refused_;  // names that opened no file
};

}  // namespace kv6420::core

#endif
