// What the parts of the Python module share: running a call on the card a
// Python Card object holds, and the sequence part's definitions.
#ifndef KV6420_PYTHON_BINDING_H
#define KV6420_PYTHON_BINDING_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>

namespace kv6420::core {
class Session;
}

namespace kv6420::python {

// Runs f(session, slot) on the card `card` (a kv6420.Card) holds, as every
// Card method does: the interpreter lock released, the library lock held, and
// CardError when the card is closed (before or meanwhile). TypeError when
// `card` is no Card.
void OnCard(pybind11::handle card, const std::function<void(core::Session&, int32_t slot)>& f);

// kv6420.Sequence, kv6420.shape and the Card's sequence methods; called once
// the Card class exists.
void BindSequences(pybind11::module_& m);

}  // namespace kv6420::python

#endif
