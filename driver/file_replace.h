// The one way files are replaced and read, shared by the simulated card's
// EEPROM file and the front ends' files (core/files.h wraps it for them).
// Plain POSIX: the library carries it without Qt.
#ifndef KV6420_FILE_REPLACE_H
#define KV6420_FILE_REPLACE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kv6420::files {

// Replaces `path` only once the new content is complete and on disk: a new
// file of a unique name beside it (O_EXCL | O_NOFOLLOW: a planted name or a
// link is never opened, only skipped), every write checked, synced, renamed
// over the old one, the directory synced. The old file's mode is kept. On
// any failure the old file is left byte for byte as it was, the temporary
// file is removed, and false is returned with *error saying what failed
// ("Cannot write file \"PATH\". No space left on device").
bool ReplaceFile(const std::string& path, std::string_view bytes, std::string* error);

// Like ReplaceFile, but never replaces anything: when `path` exists the name
// gets "-2", "-3", ... before its extension until one is free. The file
// appears under its name only once complete. *used: the name it got.
bool CreateNewFile(const std::string& path, std::string_view bytes, std::string* used, std::string* error);

enum class ReadResult { kRead, kMissing, kFailed };
// The whole file, at most max_bytes of it. kMissing: there is no such file
// (*error says so too); kFailed: it cannot be read or is longer than
// max_bytes (an endless device included).
ReadResult ReadFile(const std::string& path, size_t max_bytes, std::string* out, std::string* error);

// Opens `path` to read: without waiting (a FIFO would wait for a writer),
// and refused, by fstat on what was opened, when it is a FIFO, a socket or
// a directory. The descriptor then reads as usual. -1 with *error saying
// why otherwise (*missing: there is no such file).
int OpenToRead(const std::string& path, std::string* error, bool* missing = nullptr);
// The same judgement of a descriptor opened with O_NONBLOCK some other way
// (`name` for messages); clears O_NONBLOCK when it may be read.
bool ReadyToRead(int fd, const std::string& name, std::string* error);
// The whole of an open file from where it stands, at most max_bytes.
bool ReadAll(int fd, const std::string& name, size_t max_bytes, std::string* out, std::string* error);

}  // namespace kv6420::files

#endif
