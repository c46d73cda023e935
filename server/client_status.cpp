// One connection's status: its error queue, the standard event and service
// request registers, and the commands that read and clear them.
#include <string>

#include "server/instrument.h"
#include "server/scpi_commands.h"

namespace kv6420::server {

using scpi::Error;
using scpi::Unit;

void Client::Fail(int code, std::string detail) {
  if (code <= -100 && code > -200) {
    command_error_ = true;
    esr_ |= 0x20;  // CME
  } else if (code <= -200 && code > -300) {
    esr_ |= 0x10;  // EXE
  } else if (code <= -300 && code > -400) {
    esr_ |= 0x08;  // DDE
  } else if (code <= -400 && code > -500) {
    esr_ |= 0x04;  // QYE
  }
  if (errors_.size() >= kErrorQueue) {
    errors_.back() = Error{scpi::kQueueOverflow, {}};
    return;
  }
  errors_.push_back(Error{code, std::move(detail)});
}

uint8_t Client::StatusByte() const {
  uint8_t stb = 0;
  if (!errors_.empty()) stb |= 0x04;  // error/event queue not empty
  if (esr_ & ese_) stb |= 0x20;       // ESB
  if (stb & sre_) stb |= 0x40;        // MSS
  return stb;
}

std::optional<Job> Client::ExecuteStatus(const Unit& u, int command, int /*suffix*/) {
  switch (static_cast<Command>(command)) {
    case kCls:
      if (!Count(u, 0, 0)) break;
      errors_.clear();
      esr_ = 0;
      break;
    case kEsr:
      if (!Count(u, 0, 0)) break;
      Respond(std::to_string(esr_));
      esr_ = 0;
      break;
    case kEse:
    case kSre: {
      uint8_t& reg = command == kEse ? ese_ : sre_;
      if (u.query) {
        if (Count(u, 0, 0)) Respond(std::to_string(reg));
        break;
      }
      if (!Count(u, 1, 1)) break;
      if (auto v = Integer(u, 0, 0, 255, "mask")) reg = static_cast<uint8_t>(command == kSre ? (*v & ~0x40) : *v);
      break;
    }
    case kStb:
      if (Count(u, 0, 0)) Respond(std::to_string(StatusByte()));
      break;
    case kOpc:
      // A connection's commands run one after another: everything before is done.
      if (!Count(u, 0, 0)) break;
      if (u.query) Respond("1");
      else esr_ |= 0x01;
      break;
    case kWai:
      Count(u, 0, 0);
      break;
    case kSystError:
      if (!Count(u, 0, 0)) break;
      if (errors_.empty()) {
        Respond(scpi::ErrorEntry({}));
      } else {
        Respond(scpi::ErrorEntry(errors_.front()));
        errors_.pop_front();
      }
      break;
    case kSystErrorCount:
      if (Count(u, 0, 0)) Respond(std::to_string(errors_.size()));
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace kv6420::server
