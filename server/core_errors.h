// The one place the core's refusals become SCPI errors. A value the card's
// rules refuse is out of range (-222); a sequence's problems are each an
// entry, broken card limits -222 and other problems (a name no segment has,
// a refused file) -224; card work without a card is missing hardware
// (-241); a file that cannot be written (an EEPROM backup) fails the
// command (-200). In every case nothing was written.
#ifndef KV6420_SERVER_CORE_ERRORS_H
#define KV6420_SERVER_CORE_ERRORS_H

#include <functional>
#include <vector>

#include "core/sequence/model.h"
#include "server/instrument.h"
#include "server/scpi_parser.h"

namespace kv6420::server {

// One problem of a sequence as an error queue entry: its place and text.
scpi::Error ProblemError(const core::Problem& p);

// Runs `f`; what the core refused, as entries in order (none: it ran).
// `refused` is the code of a value the card's rules refuse, where the
// command means another than -222 (a header suffix: -114; a list naming a
// card twice: -224).
std::vector<scpi::Error> Caught(const std::function<void()>& f, int refused = scpi::kDataOutOfRange);

// A card job whose refusals come back as its reply's errors.
Job Mapped(Job job);

}  // namespace kv6420::server

#endif
