// Lets a command thread wait for the card worker without holding the
// device's monitor (card_device.cpp, OnCard).
#ifndef KV6420_TANGO_MONITOR_LET_GO_H
#define KV6420_TANGO_MONITOR_LET_GO_H

#include <tango.h>

namespace kv6420::tango {

// Lets go of the calling thread's hold on the device's monitor while the
// worker runs a call it waits for, and takes it back after: the worker takes
// the monitor to push the events the call causes. Other clients' requests
// may run meanwhile; card work stays one at a time on the worker.
class MonitorLetGo {
 public:
  explicit MonitorLetGo(Tango::TangoMonitor& m) : m_(m) {
    omni_thread* self = omni_thread::self();
    if (self == nullptr || m.get_locking_thread_id() != self->id()) return;
    held_ = m.get_locking_ctr();
    for (long k = 0; k < held_; ++k) m.rel_monitor();
  }
  ~MonitorLetGo() {
    for (long k = 0; k < held_;) {
      try {
        m_.get_monitor();
        ++k;
      } catch (const Tango::DevFailed&) {
        // Held a while by a push: keep asking, the command thread must get it back.
      }
    }
  }
  MonitorLetGo(const MonitorLetGo&) = delete;
  MonitorLetGo& operator=(const MonitorLetGo&) = delete;

 private:
  Tango::TangoMonitor& m_;
  long held_ = 0;
};

}  // namespace kv6420::tango

#endif
