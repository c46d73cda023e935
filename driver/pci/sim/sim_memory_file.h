// The file a simulated card keeps its waveform memory in (memory=PATH): the
// 16 Mi words as they lie in the card, little-endian, 32 MiB, mapped shared
// into the process. Every store the card takes is in the file at once, so a
// process killed mid-load leaves exactly the words it had written. A card
// is one card: while a process has it open it holds a lock on the file, and
// a second process cannot open it.
#ifndef KV6420_SIM_MEMORY_FILE_H
#define KV6420_SIM_MEMORY_FILE_H

#include <cstdint>
#include <string>

namespace kv6420::sim {

// Opens PATH, creating it (all words zero) when missing, and maps it. A file
// that is not a regular file of exactly the memory's size is refused, never
// resized. False with *error and nothing mapped.
bool MapMemoryFile(const std::string& path, int* fd, uint16_t** memory, std::string* error);
void UnmapMemoryFile(int fd, uint16_t* memory);

// Takes the file for this process ("card in use by another process" when
// another holds it) and gives it back.
bool HoldMemoryFile(int fd, const std::string& path, std::string* error);
void ReleaseMemoryFile(int fd);

}  // namespace kv6420::sim

#endif
