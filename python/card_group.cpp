// kv6420.CardGroup: several open cards as one instrument, started, stopped
// and triggered together through the session's card group.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/session.h"
#include "kv6420.h"
#include "python/binding.h"

namespace py = pybind11;
using namespace kv6420::core;

namespace kv6420::python {
namespace {

// Holds several cards as one instrument and passes their slots to the session's group calls. The
// constructor opens the cards and records which ones it opened itself; Close and the destructor
// give back only those. Group calls go through OnGroup, which refuses a closed group and runs the
// call under the library lock. OnCardGroup offers the same way in to other binding code.
class CardGroup {
 public:
  CardGroup(const std::vector<int32_t>& cards, std::optional<uint32_t> id) : cards_(cards) {
    // Checked before the library is entered, so a refused list opens nothing.
    rules::CheckGroupSlots(cards_);
    const auto [status, slot, reason] = OnLibrary([&](Session& s) {
      // The identifier decides which card a slot number means, so it is selected before the first
      // Open and in the same library call.
      if (id) s.SetDeviceId(*id);
      else s.SelectStartupId();
      for (int32_t c : cards_) {
        // Must be read before Open; afterwards the slot would count as open either way.
        const bool was_open = s.IsOpen(c);
        const int32_t r = s.Open(c);
        // Already open counts as success. The undo has to happen here, since a constructor that
        // throws gets no destructor call. With card 1 open before, 2 opened here and 3 failing,
        // only 2 is closed.
        if (r != KV6420_STATUS_OK && r != KV6420_STATUS_ALREADY_OPEN) {
          // All or none: the cards this group opened are given back.
          for (int32_t o : opened_) s.Close(o);
          opened_.clear();
          return std::make_tuple(r, c, ReasonFor(r));
        }
        if (!was_open) opened_.push_back(c);
      }
      return std::make_tuple(int32_t{KV6420_STATUS_OK}, 0, std::string());
    });
    if (status != KV6420_STATUS_OK)
      RaiseCardError(status, "card " + std::to_string(slot) + ": " + StatusText(status, reason));
    // Set last, so the group counts as open only once it has all its cards.
    open_ = true;
  }
  ~CardGroup() {
    // Left to the collector: the cards it opened are given back, as close() would.
    if (!open_) return;
    for (int32_t c : opened_) CloseCollected(c);
  }
  // A copy would give the same slots back a second time.
  CardGroup(const CardGroup&) = delete;
  CardGroup& operator=(const CardGroup&) = delete;

  void Close() {
    OnLibrary([&](Session& s) {
      // Tested and cleared under the library lock, so of two closing threads only one gives the
      // cards back.
      if (!open_) return;
      open_ = false;
      for (int32_t c : opened_) s.Close(c);
    });
  }

  template <class F>
  void OnGroup(F&& f) {
    if (!open_) RaiseCardError(KV6420_STATUS_NOT_OPEN, StatusText(KV6420_STATUS_NOT_OPEN, "the card group was closed"));
    // The span points into cards_, which does not change after construction; f must not keep it
    // beyond the call.
    OnLibrary([&](Session& s) { f(s, std::span<const int32_t>(cards_)); });
  }

  const std::vector<int32_t>& cards() const { return cards_; }
  bool closed() const { return !open_; }
  bool Running() {
    bool all = open_;
    if (open_)
      OnLibrary([&](Session& s) {
        // Once one card is found stopped, && skips the question for the rest.
        for (int32_t c : cards_) all = all && s.Running(c);
      });
    return all;
  }

 private:
  std::vector<int32_t> cards_;
  std::vector<int32_t> opened_;  // the cards this group opened, given back by close()
  bool open_ = false;
};

}  // namespace

// The cast throws when the handle holds no CardGroup.
void OnCardGroup(py::handle group, const std::function<void(Session&, std::span<const int32_t>)>& f) {
  group.cast<CardGroup&>().OnGroup(f);
}

void BindCardGroup(py::module_& m) {
  py::class_<CardGroup>(m, "CardGroup", R"(Up to four open cards as one instrument.

    with kv6420.CardGroup([1, 2, 3, 4]) as group:
        group.set_clock(150e6)
        group.run(external_trigger=True)   # returns once every card is armed
        ...
        group.stop()

The cards must share one clock (set_clock sets it on all of them). run(),
stop() and trigger() give each card its own register sequence, with the
writes that take effect (the start's last, the stop's first, both edges of
the soft trigger) for all cards back to back, so the cards start within
len(cards) - 1 register writes of each other. A bad group (a slot twice, a
slot not 1..4, a card that cannot be opened, cards of different clocks) is
refused before any card is touched. Cards the group opened are given back by
close(); cards already open stay open.)")
      .def(py::init<const std::vector<int32_t>&, std::optional<uint32_t>>(), py::arg("cards"), py::arg("id") = py::none())
      .def("close", &CardGroup::Close, "Gives back the cards the group opened; does nothing when already closed.")
      .def("__enter__", [](CardGroup& g) -> CardGroup& { return g; }, py::return_value_policy::reference)
      .def("__exit__", [](CardGroup& g, py::args) { g.Close(); }, "Closes the group.")
      .def_property_readonly("cards", &CardGroup::cards, "The group's slots, in order.")
      .def_property_readonly("closed", &CardGroup::closed, "True once close() was called.")
      .def_property_readonly("running", &CardGroup::Running, "True while every card's output runs.")
      .def("__repr__",
           [](const CardGroup& g) {
             std::string s;
             // The comma depends on s being empty, so slots 1, 2 and 4 give "1, 2, 4".
             for (int32_t c : g.cards()) s += (s.empty() ? "" : ", ") + std::to_string(c);
             return "<kv6420.CardGroup cards " + s + (g.closed() ? " closed>" : " open>");
           })
      .def(
          "set_clock",
          [](CardGroup& g, ClockArg hz) {
            // Converted first, while the interpreter lock is held; a bad value never reaches a
            // card.
            const int64_t value = ClockHz(hz);
            g.OnGroup([&](Session& s, std::span<const int32_t> cards) { s.SetGroupClock(cards, value); });
          },
          py::arg("hz"),
          "Stops the group, selects the clock on every card and restarts together the cards that ran.")
      .def(
          "run",
          [](CardGroup& g, bool external) {
            // Unlike Card.run(), the default is a plain False, so the last trigger source is not
            // kept.
            g.OnGroup([&](Session& s, std::span<const int32_t> cards) { s.RunGroup(cards, external); });
          },
          py::arg("external_trigger") = false,
          "Starts every card together; returns once all are started (armed, with external_trigger).")
      .def(
          "stop", [](CardGroup& g) { g.OnGroup([](Session& s, std::span<const int32_t> cards) { s.StopGroup(cards); }); },
          "Stops every card together.")
      .def(
          "trigger",
          [](CardGroup& g) { g.OnGroup([](Session& s, std::span<const int32_t> cards) { s.SoftTriggerGroup(cards); }); },
          "Pulses every card's software trigger line together.");
}

}  // namespace kv6420::python
