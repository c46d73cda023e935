// Writing a sequence file.
#ifndef KV6420_CORE_SEQUENCE_JSON_WRITE_H
#define KV6420_CORE_SEQUENCE_JSON_WRITE_H

#include <QByteArray>
#include <string>

#include "core/sequence/model.h"

namespace kv6420::core {

// The sequence as a file: stable key order, defaults left out, values on
// lines of 16. file_dir: the folder the text is to be saved in; file sources
// are then written relative to it when they lie in it or beneath, else as
// whole paths. Empty: file sources as the sequence names them.
QByteArray SequenceJson(const Sequence& seq, const std::string& file_dir = {});
// Written safely (SaveFile): complete or not at all, file sources named
// from the file's own folder (SequenceJson). Throws FileError.
void WriteSequenceFile(const std::string& path, const Sequence& seq);

}  // namespace kv6420::core

#endif
