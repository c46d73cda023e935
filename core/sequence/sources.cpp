// Opening a sequence's file sources without a race, and reading them once.
#include "core/sequence/sources.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QByteArray>
#include <algorithm>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/files.h"
#include "core/session.h"
#include "core/waveform.h"
#include "file_replace.h"

namespace kv6420::core {

namespace {

constexpr const char* kOutside = "lies outside the directory file sources may come from";

// Owns one descriptor and closes it on every way out of a scope; -1 means none. Copying is deleted
// because two owners would close the same number twice, the second time perhaps a descriptor
// opened since.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it; the caller has to close it from then on.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Splits at slashes, drops empty parts and ".", and lets ".." take back the part before it:
// "/a/./b//../c" gives a, c. A ".." with nothing before it is dropped, since the root is its own
// parent.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    std::string part = path.substr(at, slash - at);
    if (part == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.push_back(std::move(part));
    }
    // With no slash left, `slash` is path.size(), so `at` goes one past it and the loop ends.
    at = slash + 1;
  }
  return out;
}

// An absolute path with "." and ".." taken by their text.
std::vector<std::string> Lexical(const std::string& path) {
  if (!path.empty() && path[0] == '/') return Components(path);
  char cwd[4096];
  return Components(std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/") + "/" + path);
}

// The components of `full` below `root`; false when it does not lie below.
bool Below(const std::vector<std::string>& full, const std::vector<std::string>& root, std::vector<std::string>* rest) {
  // Compared part by part, so /data2/x is not below /data. The root itself does not count as below
  // either, so `rest` holds at least one part on success; WalkBeneath's parts.back() relies on
  // that.
  if (full.size() <= root.size() || !std::equal(root.begin(), root.end(), full.begin())) return false;
  rest->assign(full.begin() + static_cast<std::ptrdiff_t>(root.size()), full.end());
  return true;
}

// Returns -1 with errno left for the caller, which tells a missing system call (ENOSYS) from a
// path that leads out (EXDEV). `how` starts zeroed because the kernel refuses stray values in
// fields it does not expect.
int Openat2Beneath(int root, const std::string& rel) {
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; O_NOCTTY keeps a terminal
  // from becoming the controlling one. What was opened is judged afterwards, by fstat.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);  // EAGAIN: a rename raced the lookup; try again
  }
}

// Without openat2: each directory opened from the one before with
// O_NOFOLLOW, so that no component is a link; a link met is "outside".
int WalkBeneath(int root, const std::vector<std::string>& parts) {
  // A duplicate, so that `dir` can close what it holds at each step while the caller keeps its own
  // `root`.
  Fd dir(fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return -1;
  // Turns the failure on a link into EXDEV, the error openat2 gives for a path leading out, so
  // that OpenSource needs one test for both ways. The open's errno is saved first because fstatat
  // may overwrite it; this second look only picks the error, it opens nothing.
  auto refused_as_link = [&](const std::string& part) {
    const int err = errno;
    struct stat st {};
    errno = fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? EXDEV : err;
    return -1;
  };
  // Stops before the last part, which is opened below for reading and need not be a directory.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return refused_as_link(parts[i]);
    dir.reset(next);
  }
  const int fd = openat(dir.get(), parts.back().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  return fd >= 0 ? fd : refused_as_link(parts.back());
}

std::string CannotRead(int err) {
  return err == ENOENT ? std::string("cannot be read: no such file") : "cannot be read: " + std::string(std::strerror(err));
}

// Called once S_ISREG has failed, so the last line is left for types with no name here.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

// Refuses by policy, then by the name's bytes, then opens, and judges the type last, on the
// descriptor. Each return of -1 sets *error; *st is filled only once something was opened. The
// descriptor returned is the caller's to close.
int OpenSource(const std::string& base_dir, const std::string& name, const FilePolicy& policy, struct stat* st,
               std::string* error, BeneathOpen how) {
  if (policy.mode == FilePolicy::Mode::kRefuse) {
    *error = "file sources are not accepted here; give the samples as values or a shape";
    return -1;
  }
  // A NUL would end the name the kernel sees early (and any control byte is
  // no name a sequence means to give).
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, because bytes from 80h on, as in UTF-8 names, could be negative as plain char and
    // pass for control bytes. The place is counted from 1: a tab as the second byte is reported as
    // \x09 (byte 2).
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7F) {
      char text[96];
      std::snprintf(text, sizeof text, "the name holds the control character \\x%02X (byte %zu); not opened", b, i + 1);
      *error = text;
      return -1;
    }
  }
  // An absolute name ignores base_dir; with base_dir empty, a relative name counts from the
  // process's working directory.
  const std::string full = name.starts_with('/') || base_dir.empty() ? name : base_dir + "/" + name;
  Fd fd;
  if (policy.mode == FilePolicy::Mode::kAllow) {
    fd.reset(open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
      *error = CannotRead(errno);
      return -1;
    }
  } else {
    // The name is placed below the directory by its text; the kernel then
    // resolves it from the directory's descriptor, never above it. A
    // confined front end tells nothing of files outside: a missing one and
    // an existing one are refused alike.
    const std::vector<std::string> target = Lexical(full);
    std::vector<std::string> rest;
    char* real = realpath(policy.root.c_str(), nullptr);
    // The root is tried as written and with its links resolved, since the name may use either
    // form. With root /srv/in a link to /data/in, the name /data/in/a.csv is matched by the second
    // and leaves a.csv. When realpath fails, only the first form counts.
    const bool below = Below(target, Lexical(policy.root), &rest) ||
                       (real != nullptr && Below(target, Lexical(real), &rest));
    std::free(real);
    // An empty root is refused by itself, because Lexical would take it for the working directory.
    if (policy.root.empty() || !below) {
      *error = kOutside;
      return -1;
    }
    const Fd root(open(policy.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
      *error = kOutside;
      return -1;
    }
    // Joined without a leading slash, as RESOLVE_BENEATH refuses an absolute path: a, b.csv
    // becomes "a/b.csv".
    std::string rel;
    for (const std::string& part : rest) rel += (rel.empty() ? "" : "/") + part;
    int opened = how == BeneathOpen::kOpenat2 ? Openat2Beneath(root.get(), rel) : -1;
    // errno is looked at only after openat2 was tried; with kWalk the first test decides, and
    // errno may be stale.
    if (how == BeneathOpen::kWalk || (opened < 0 && (errno == ENOSYS || errno == EPERM)))  // EPERM: a seccomp filter
      opened = WalkBeneath(root.get(), rest);
    if (opened < 0) {
      *error = errno == EXDEV ? std::string(kOutside) : CannotRead(errno);
      return -1;
    }
    fd.reset(opened);
  }
  if (fstat(fd.get(), st) != 0) {
    *error = CannotRead(errno);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    *error = std::string("is ") + KindOf(st->st_mode) + ", not a file that can be read whole; not read";
    return -1;
  }
  // Non-blocking mode was wanted for the open alone; the reader gets an ordinary blocking
  // descriptor.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

// Looks up the name first, which spares the open, then the identity of what the name opened.
// Failures are kept like successes, so a name gives the same answer for the object's lifetime even
// if the file changes. The references returned stay valid as more files load: neither map nodes
// nor deque elements move when others are added at the end or beside them.
const LoadedFile& SourceFiles::Load(const std::string& name, SampleScaling scaling) {
  const auto key = std::make_pair(name, scaling);
  if (const auto it = by_name_.find(key); it != by_name_.end()) return *it->second;
  struct stat st {};
  std::string error;
  const Fd fd(OpenSource(base_dir_, name, policy_, &st, &error, how_));
  if (fd.get() < 0) {
    // With no descriptor there is no identity to file it under, so each refused name and scaling
    // gets an entry of its own.
    LoadedFile& f = refused_.emplace_back();
    f.error = error;
    return *(by_name_[key] = &f);
  }
  // Kind and scaling belong to the key because they decide what the same bytes become: one file
  // reached by names of two kinds is read, and counted, twice.
  const Identity id{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, WaveformFileKindOf(name),
                    scaling};
  if (const auto it = by_identity_.find(id); it != by_identity_.end()) return *(by_name_[key] = &it->second);
  LoadedFile& f = by_identity_[id];
  by_name_[key] = &f;
  // A refused file adds nothing to bytes_, so a smaller one may still fit: with 512 MiB allowed
  // and 500 used, 13 MiB is refused and 12 accepted. The refusal stays under the identity, and
  // other names of the file get it too.
  if (st.st_size > max_bytes_ - bytes_) {
    f.error = "with this file (" + Thousands(st.st_size) + " bytes) the sequence's file sources come to " +
              Thousands(bytes_ + st.st_size) + " bytes, more than the " + Thousands(max_bytes_) +
              " one sequence may load; not read";
    return f;
  }
  // Charged by fstat's size before reading, so a file whose content is then refused still counts.
  bytes_ += st.st_size;
  ++files_read_;
  Read(fd.get(), name, scaling, f);
  return f;
}

// Fills f.data or f.text_samples by the name's kind, or f.error; a std::exception thrown on the
// way ends up as f.error too. The descriptor stays the caller's.
void SourceFiles::Read(int fd, const std::string& name, SampleScaling scaling, LoadedFile& f) {
  // A sequence segment's source takes what a chain segment takes (more than
  // the tester's sample buffer).
  const size_t most = static_cast<size_t>(rules::kChainSamples.max);
  try {
    if (WaveformFileKindOf(name) != WaveformFileKind::kText) {
      f.data = ReadWaveformDataFd(fd, name, scaling, most);
      if (!f.data.ok()) f.error = f.data.report.error;
      return;
    }
    f.text = true;
    std::string bytes, why;
    if (!files::ReadAll(fd, name, static_cast<size_t>(kMaxWaveformFileBytes), &bytes, &why)) {
      f.error = why;
      return;
    }
    const std::string_view text(bytes);
    // Room for one value more than allowed: getting that one proves the file too long without
    // reading on.
    f.text_samples.resize(most + 1);
    size_t stopped = 0;
    f.text_samples.resize(ReadWaveformValues(text, f.text_samples.data(), most + 1, &stopped));
    // Tested before `stopped`, because a full buffer also ends the reading short of the text's end
    // and would be reported as a bad value.
    if (f.text_samples.size() > most) {
      f.error = "holds more than " + Thousands(static_cast<int64_t>(most)) + " values, the most a segment takes";
      f.text_samples.clear();
      return;
    }
    if (stopped < text.size()) {
      // A value that is no 16-bit number, named by its line.
      const std::string_view before = text.substr(0, stopped);
      f.error_line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
      const size_t line_start = before.rfind('\n');
      const size_t column = stopped - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
      // Shares the memory of `bytes` without copying, so it must not outlive it; at most 16 bytes
      // are quoted.
      const QByteArray rest = QByteArray::fromRawData(bytes.data() + stopped,
                                                      static_cast<qsizetype>(std::min<size_t>(16, bytes.size() - stopped)));
      f.error = "no value 0 to 65535 at column " + std::to_string(column) + ": '" + PrintableBytes(rest).toStdString() + "'";
      f.text_samples.clear();
      return;
    }
    if (std::any_of(f.text_samples.begin(), f.text_samples.end(), [](uint16_t v) { return v > rules::kSampleValue.max; })) {
      // The lines of the values, for naming a value above 4095 by its line.
      size_t line = 1;
      bool in_value = false;
      for (char ch : bytes) {
        const bool space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
        // A value's line is noted at its first character: "5\n\n4096" gives 1, 3, in the order of
        // text_samples.
        if (!space && !in_value) f.text_lines.push_back(line);
        in_value = !space;
        if (ch == '\n') ++line;
      }
    }
  } catch (const std::exception& e) {
    f.error = e.what();
  }
}

}  // namespace kv6420::core
