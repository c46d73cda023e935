// The device's change events: pushed from the session's own events (the
// card's settings, the worker's jobs), from whichever thread made them.
#include <omnithread.h>

#include <algorithm>

#include "tango/card_device.h"

namespace kv6420::tango {

void KV6420Card::OnSettings(const core::SettingsChange& c) {
  if (c.slot != slot_) return;
  WithMonitor([&] {
    if (c.before.clock != c.after.clock) Push("Clock");
    if (c.before.external_trigger != c.after.external_trigger) Push("TriggerMode");
    if (c.before.attenuator != c.after.attenuator) Push("Attenuation");
    // Long work says MOVING until it ends, whatever it does to the output meanwhile.
    if (c.before.mode != c.after.mode && open_) IdleState();
  });
}

void KV6420Card::OnJob(const core::JobEvent& e) {
  if (e.kind == core::JobEvent::Kind::kProgress && e.total > 0) {
    const auto percent = static_cast<Tango::DevShort>(std::clamp<int64_t>(e.done * 100 / e.total, 0, 100));
    WithMonitor([&] {
      if (get_state() != Tango::MOVING || percent == progress_) return;
      progress_ = percent;
      set_status(e.what + ": " + std::to_string(percent) + "%");
      Push("Progress");
      Push("Status");
    });
  } else if (e.kind == core::JobEvent::Kind::kStatus) {
    WithMonitor([&] {
      set_status(e.what + ": " + e.status);
      Push("Status");
    });
  }
}

void KV6420Card::Push(const char* attribute) {
  try {
    const std::string name = attribute;
    const core::CardSettings c = Card();
    if (name == "State" || name == "Status") {
      push_change_event(name);
    } else if (name == "Clock") {
      clock_value_ = c.clock;
      push_change_event(name, &clock_value_);
    } else if (name == "TriggerMode") {
      trigger_value_ = c.external_trigger ? 1 : 0;
      push_change_event(name, &trigger_value_);
    } else if (name == "Attenuation") {
      std::copy(c.attenuator.begin(), c.attenuator.end(), attenuation_value_.begin());
      push_change_event(name, attenuation_value_.data(), 4);
    } else if (name == "Progress") {
      push_change_event(name, &progress_);
    }
  } catch (const Tango::DevFailed& e) {
    // A client that went away must not stop the card's work.
    Tango::Except::print_exception(e);
  }
}

void KV6420Card::WithMonitor(const std::function<void()>& f) {
  if (closing_) return;
  // Tango's device monitor tells its holders apart by omniORB thread.
  omni_thread::ensure_self self;
  try {
    Tango::AutoTangoMonitor hold(this);
    f();
  } catch (const Tango::DevFailed& e) {
    Tango::Except::print_exception(e);
  }
}

}  // namespace kv6420::tango
