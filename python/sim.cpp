// kv6420.sim: the simulated cards, configured and read without bus access.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/session.h"
#include "kv6420_sim.h"
#include "python/binding.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {
namespace {

// Asks the library for the count on each call, as configure() can change it. Cards are numbered
// from 1: with two cards, 0 and 3 are refused, and with none, every number is.
void CheckSimCard(int card) {
  const int n = OnLibrary([](Session&) { return kv6420_sim_cards(); });
  if (card < 1 || card > n) ValueError("simulated card " + std::to_string(card) + " does not exist (1 to " +
                                       std::to_string(n) + ")");
}

}  // namespace

void BindSim(py::module_& m) {
  py::module_ sim = m.def_submodule("sim", R"(Simulated cards, for tests and demos without a card.

configure() selects them and powers them up; KV6420_PCI=sim with KV6420_SIM
does the same from the environment.)");
  // Works in two steps, each in its own OnLibrary call that hands back a text, empty for success.
  // The exceptions are raised out here from those texts: RuntimeError for an open card, ValueError
  // for refused settings.
  sim.def(
      "configure",
      [](const std::string& settings) {
        const std::string error = OnLibrary([&](Session&) -> std::string {
          // Stops at the first open card, so the error names the lowest number even when several
          // are open.
          for (int k = 1; k <= kv6420_sim_cards(); ++k)
            if (kv6420_sim_is_open(k) != 0) return "simulated card " + std::to_string(k) + " is still open";
          return "";
        });
        if (!error.empty()) throw std::runtime_error(error + "; close every Card first");
        // The return type is spelled out so that the library's message is copied into a string
        // before OnLibrary returns.
        const std::string refused = OnLibrary([&](Session&) -> std::string {
          return kv6420_sim_configure(settings.c_str()) == 0 ? "" : kv6420_sim_error();
        });
        if (!refused.empty()) ValueError(refused);
      },
      py::arg("settings") = "",
      R"(Selects simulated cards and powers them up afresh (memory zero, EEPROM as made).

settings is a comma-separated list, all optional: cards=N (0 to 16, default
2), id=0xVVVVDDDD, driver=down, openfail=K (opening card K fails, status 2),
stuck=W:B:V (bit B of memory word W reads V), eepromstuck=B:V (a worn EEPROM
cell), trace=PATH, eeprom=PATH, memory=PATH (the waveform memory kept in a
file across runs). A bad setting raises ValueError; so does
configuring while a card is open (RuntimeError).)");
  sim.def(
      "memory",
      [](int card, int64_t address, int64_t count) {
        CheckSimCard(card);
        // Must come before the vector is sized: count is cast to an unsigned type there, and a
        // negative one would turn into a huge size.
        rules::CheckSpan(address, count);
        // All words are read in one OnLibrary call, and the array is made from them after it
        // returns. Address 100 with count 3 reads words 100, 101 and 102.
        return ToArray(OnLibrary([&](Session&) {
          std::vector<uint16_t> words(static_cast<size_t>(count));
          for (int64_t i = 0; i < count; ++i)
            words[static_cast<size_t>(i)] = kv6420_sim_memory(card, static_cast<uint32_t>(address + i));
          return words;
        }));
      },
      py::arg("card"), py::arg("address"), py::arg("count") = 1,
      "count words of simulated card `card`'s memory from `address` on, read without bus access.");
  sim.def(
      "ctrl",
      [](int card, int index) {
        // The card is judged before the index, so a call with both wrong reports the card.
        CheckSimCard(card);
        CheckRange("control register", index, 0, 4);
        return OnLibrary([&](Session&) { return kv6420_sim_ctrl(card, index); });
      },
      py::arg("card"), py::arg("index"),
      "The last value written to control register 0 to 4 of simulated card `card` (they are write-only).");
  sim.def(
      "cards", [] { return OnLibrary([](Session&) { return kv6420_sim_cards(); }); },
      "How many simulated cards there are.");

}

}  // namespace kv6420::python
