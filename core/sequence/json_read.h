// Reading a sequence file.
#ifndef KV6420_CORE_SEQUENCE_JSON_READ_H
#define KV6420_CORE_SEQUENCE_JSON_READ_H

#include <QByteArray>
#include <string>
#include <vector>

#include "core/sequence/model.h"

namespace kv6420::core {

// ---- the file

// Reads and parses a sequence file (at most kMaxSequenceFileBytes). Problems
// of the file's form (not JSON, wrong format or version, a field of the wrong
// type, an unknown shape or key) go to *problems when given, and stay in the
// sequence's read_problems, which CheckSequence reports first (a caller that
// checks need not show *problems too); without `problems`, errors are thrown
// as SequenceError. A file that cannot be read throws FileError.
constexpr int64_t kMaxSequenceFileBytes = 256ll << 20;
Sequence ReadSequenceFile(const std::string& path, const FilePolicy& policy = {},
                          std::vector<Problem>* problems = nullptr);
// The same from bytes; `source` names them in problems, `base_dir` is where
// file sources are found.
Sequence ParseSequenceJson(const QByteArray& json, const std::string& base_dir, const FilePolicy& policy = {},
                           std::vector<Problem>* problems = nullptr, const std::string& source = {});

}  // namespace kv6420::core

#endif
