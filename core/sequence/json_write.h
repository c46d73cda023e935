// Writing a sequence file.
#ifndef KV6420_CORE_SEQUENCE_JSON_WRITE_H
#define KV6420_CORE_SEQUENCE_JSON_WRITE_H

#include <QByteArray>
#include <string>

#include "core/sequence/model.h"

namespace kv6420::core {

// The sequence as a file: stable key order, defaults left out, values on
// lines of 16.
QByteArray SequenceJson(const Sequence& seq);
// Written safely (SaveFile): complete or not at all. Throws FileError.
void WriteSequenceFile(const std::string& path, const Sequence& seq);

}  // namespace kv6420::core

#endif
