// The Python side's sequence, shared by the files that bind it: the core's
// model, and whether a card call is using it with the interpreter lock
// released (then it must not change).
#ifndef KV6420_PYTHON_SEQUENCE_OBJECT_H
#define KV6420_PYTHON_SEQUENCE_OBJECT_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sequence.h"

namespace kv6420::python {

using core::Problem;
using core::Sequence;

struct PySequence {
  Sequence seq;
  std::vector<Problem> notes;  // from a read-back: what the card held besides the chain
  std::atomic<int> in_use{0};

  void Changing() const {
    if (in_use.load() > 0)
      throw std::runtime_error("the sequence is in use by a card call on another thread; change it after that returns");
  }
};
using SequencePtr = std::shared_ptr<PySequence>;

// Marks a sequence as in use for a call that releases the interpreter lock.
class InUse {
 public:
  explicit InUse(const SequencePtr& s) : s_(s) { ++s_->in_use; }
  ~InUse() { --s_->in_use; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  SequencePtr s_;
};

SequencePtr NewSequence(Sequence seq);
// The directory a sequence made in Python takes its file sources from.
std::string Cwd();

// Card.load_sequence, update_sequence, read_sequence, verify_sequence and the
// same on CardGroup (card_sequences.cpp); called once the result types exist.
void BindCardSequences(pybind11::module_& m);

}  // namespace kv6420::python

#endif
