#include "pci/sim/sim_memory_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pci/sim/sim_card.h"

namespace kv6420::sim {
namespace {

constexpr off_t kFileBytes = off_t{kMemoryWords} * 2;

std::string Why(const std::string& what, const std::string& path) {
  return "KV6420_SIM: " + what + " memory file " + path + ": " + std::strerror(errno);
}

}  // namespace

bool MapMemoryFile(const std::string& path, int* fd_out, uint16_t** memory, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    *error = Why("cannot open", path);
    return false;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    *error = Why("cannot stat", path);
    close(fd);
    return false;
  }
  // A new file is sized here; a file of another size is someone else's data.
  if (!S_ISREG(st.st_mode) || (st.st_size != 0 && st.st_size != kFileBytes)) {
    *error = "KV6420_SIM: memory file " + path + (S_ISREG(st.st_mode) ? " holds " + std::to_string(st.st_size) +
                                                                           " bytes, not " + std::to_string(kFileBytes)
                                                                     : std::string(" is not a regular file"));
    close(fd);
    return false;
  }
  if (st.st_size == 0 && ftruncate(fd, kFileBytes) != 0) {
    *error = Why("cannot size", path);
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    *error = Why("cannot map", path);
    close(fd);
    return false;
  }
  *fd_out = fd;
  *memory = static_cast<uint16_t*>(p);
  return true;
}

void UnmapMemoryFile(int fd, uint16_t* memory) {
  munmap(memory, kFileBytes);
  close(fd);
}

bool HoldMemoryFile(int fd, const std::string& path, std::string* error) {
  // The lock belongs to this process's open of the file: a second process's
  // open is refused, and a process that dies drops it with its descriptors.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  *error = errno == EWOULDBLOCK ? "card in use by another process (memory=" + path + ")"
                                : "cannot lock " + path + ": " + std::strerror(errno);
  return false;
}

void ReleaseMemoryFile(int fd) { flock(fd, LOCK_UN); }

}  // namespace kv6420::sim
