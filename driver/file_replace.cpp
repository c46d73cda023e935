/*
 * Saves whole files so that the final name never shows half-written content, and reads whole files
 * up to a size limit. Both ways of saving first write and sync a temporary file beside the target,
 * then move it to its final name, either replacing what is there or picking a free numbered name,
 * and last sync the directory. Reading opens the path, checks the kind of the opened descriptor,
 * and then reads to the end. Failures come back as a return value with a readable text in the
 * caller's error string.
 */
#include "file_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv6420::files {
namespace {

// Returns false so that callers can report and leave in one statement. The error number is a
// parameter because clean-up such as unlink may overwrite errno first.
bool Fail(std::string* error, const char* what, const std::string& path, int err) {
  *error = std::string(what) + " \"" + path + "\". " + std::strerror(err);
  return false;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomSuffix() {
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    static uint64_t counter = 0;  // no entropy at hand: O_EXCL still keeps the name unique
    r = (static_cast<uint64_t>(getpid()) << 32) ^ ++counter;
  }
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  // Lowest base-36 digit first, padded to ten characters: 37 gives "1100000000".
  for (int i = 0; i < 10; ++i, r /= 36) s += kDigits[r % 36];
  return s;
}

bool WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    // Interrupted before any byte was taken, so the same range is tried again; a short write
    // instead moves on by n below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, and the caller would take a leftover 0 for success.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The new content complete and synced under a fresh temporary name beside
// `path`. mode < 0: the default mode of a new file (0666 less the umask).
bool WriteTemporary(const std::string& path, std::string_view bytes, int mode, std::string* temp, std::string* error) {
  // The temporary must share the target's directory, since neither rename nor link can cross file
  // systems. For "d/a.txt" the stem is "d/.a.txt.".
  const std::string stem = DirectoryOf(path) + "/." + FileNameOf(path) + ".";
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    *temp = stem + RandomSuffix() + ".tmp";
    fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name collision earns another suffix; other errors would just repeat.
    if (fd < 0 && errno != EEXIST) return Fail(error, "Cannot create file", path, errno);
  }
  if (fd < 0) return Fail(error, "Cannot create file", path, EEXIST);
  const char* what = "Cannot write file";
  int err = 0;
  // fchmod ignores the umask, so the given bits are set exactly, which the mode passed to open
  // could not ensure.
  if (mode >= 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    err = errno;
    what = "Cannot set the mode of file";
  }
  if (err == 0 && !WriteAll(fd, bytes)) err = errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  // close can report a late write error, so it counts too, but the first error is the one kept.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(temp->c_str());
    return Fail(error, what, path, err);
  }
  return true;
}

// A rename or link survives a power loss only once its directory is synced.
bool SyncDirectory(const std::string& path, std::string* error) {
  const int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure from here on returns false although the new content already has its final name; the
  // text says so.
  if (fd < 0) return Fail(error, "File saved, but cannot sync the directory of", path, errno);
  // Some file systems cannot sync a directory at all (EINVAL): nothing more to do there.
  const bool ok = fsync(fd) == 0 || errno == EINVAL;
  // Taken before close, which may change errno.
  const int err = errno;
  close(fd);
  return ok || Fail(error, "File saved, but cannot sync the directory of", path, err);
}

// "DIR/NAME.EXT" -> "DIR/NAME-k.EXT" (extension: from the file name's last dot).
std::string Numbered(const std::string& path, int k) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot in a directory name is no extension: "a.d/run" becomes "a.d/run-2", while "d/x.tar.gz"
  // becomes "d/x.tar-2.gz".
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const size_t at = has_ext ? dot : path.size();
  return path.substr(0, at) + "-" + std::to_string(k) + path.substr(at);
}

}  // namespace

bool ReplaceFile(const std::string& path, std::string_view bytes, std::string* error) {
  struct stat st {};
  int mode = -1;
  // lstat does not follow a symbolic link, so a link's target lends no mode; the rename then
  // replaces the link itself.
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = static_cast<int>(st.st_mode & 07777);
  std::string temp;
  if (!WriteTemporary(path, bytes, mode, &temp, error)) return false;
  // rename swaps the name in one step: whoever opens the path gets the old file or the new one,
  // whole.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temp.c_str());
    return Fail(error, "Cannot replace file", path, err);
  }
  return SyncDirectory(path, error);
}

bool CreateNewFile(const std::string& path, std::string_view bytes, std::string* used, std::string* error) {
  std::string temp;
  if (!WriteTemporary(path, bytes, -1, &temp, error)) return false;
  // The content is written once and only the name varies: the path itself, then "-2" up to
  // "-1000".
  for (int k = 1; k <= 1000; ++k) {
    const std::string name = k == 1 ? path : Numbered(path, k);
    // Never over an existing name: renameat2 refuses to replace, and where a
    // file system lacks it a hard link refuses as well.
    int r = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      r = link(temp.c_str(), name.c_str());
      // link leaves the file under both names, so the temporary one has to go.
      if (r == 0) unlink(temp.c_str());
    }
    if (r == 0) {
      *used = name;
      return SyncDirectory(name, error);
    }
    // A taken name moves on to the next number. After the fallback, errno is the one link set.
    if (errno != EEXIST) {
      const int err = errno;
      unlink(temp.c_str());
      return Fail(error, "Cannot create file", name, err);
    }
  }
  unlink(temp.c_str());
  return Fail(error, "Cannot create file", path, EEXIST);
}

namespace {
const char* KindRefused(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  // Everything else passes, device nodes as well as regular files.
  return nullptr;
}
std::string NotAFile(const std::string& path, const char* kind) {
  return "File \"" + path + "\" is " + kind + ", not a file that can be read whole; not read";
}
}  // namespace

bool ReadyToRead(int fd, const std::string& name, std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(error, "Cannot read file", name, errno);
  if (const char* kind = KindRefused(st.st_mode)) {
    *error = NotAFile(name, kind);
    return false;
  }
  // Non-blocking mode was wanted for the open alone; the reads that follow should wait for data.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return true;
}

// On success the caller owns the descriptor and must close it. *missing turns true only when the
// path does not exist.
int OpenToRead(const std::string& path, std::string* error, bool* missing) {
  // Opened without waiting, so that a FIFO is refused instead of waiting for
  // a writer; what was opened is judged, never the name again.
  if (missing != nullptr) *missing = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (missing != nullptr) *missing = err == ENOENT;
    Fail(error, "Cannot open file", path, err);
    return -1;
  }
  if (!ReadyToRead(fd, path, error)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadAll(int fd, const std::string& name, size_t max_bytes, std::string* out, std::string* error) {
  out->clear();
  constexpr size_t kChunk = 1 << 16;
  for (;;) {
    const size_t have = out->size();
    // With a limit of 100, a 150-byte file yields 101 bytes and is refused, while one of exactly
    // 100 ends on a one-byte request that returns 0. The request is never empty, so 0 means the
    // end.
    const size_t want = std::min(kChunk, max_bytes + 1 - have);  // one byte more tells a longer file
    out->resize(have + want);
    const ssize_t n = read(fd, out->data() + have, want);
    if (n < 0 && errno == EINTR) {
      out->resize(have);
      continue;
    }
    if (n < 0) {
      const int err = errno;
      out->clear();
      return Fail(error, "Cannot read file", name, err);
    }
    // Cuts off the part of the buffer that read did not fill, so it cannot count as content.
    out->resize(have + static_cast<size_t>(n));
    if (n == 0) return true;
    if (out->size() > max_bytes) {
      out->clear();
      *error = "File \"" + name + "\" is longer than " + std::to_string(max_bytes) +
               " bytes, more than such a file can hold; not read";
      return false;
    }
  }
}

ReadResult ReadFile(const std::string& path, size_t max_bytes, std::string* out, std::string* error) {
  bool missing = false;
  const int fd = OpenToRead(path, error, &missing);
  // *out is left untouched here, whereas a failure inside ReadAll empties it.
  if (fd < 0) return missing ? ReadResult::kMissing : ReadResult::kFailed;
  const bool read = ReadAll(fd, path, max_bytes, out, error);
  close(fd);
  return read ? ReadResult::kRead : ReadResult::kFailed;
}

}  // namespace kv6420::files
