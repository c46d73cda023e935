// One connection's status: its error queue, the standard event and service
// request registers, and the commands that read and clear them.
#include <string>

#include "server/instrument.h"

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

std::optional<Job> Client::Cls(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0)) return std::nullopt;
  errors_.clear();
  esr_ = 0;
  return std::nullopt;
}

std::optional<Job> Client::Esr(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0)) return std::nullopt;
  Respond(std::to_string(esr_));
  esr_ = 0;
  return std::nullopt;
}

void Client::EnableMask(const Unit& u, uint8_t& reg, uint8_t ignored) {
  if (u.query) {
    if (Count(u, 0, 0)) Respond(std::to_string(reg));
    return;
  }
  if (!Count(u, 1, 1)) return;
  if (auto v = Integer(u, 0, 0, 255, "mask")) reg = static_cast<uint8_t>(*v & ~int64_t{ignored});
}

std::optional<Job> Client::Ese(const Unit& u, int /*suffix*/) {
  EnableMask(u, ese_, 0);
  return std::nullopt;
}

// The service request bit itself cannot be enabled.
std::optional<Job> Client::Sre(const Unit& u, int /*suffix*/) {
  EnableMask(u, sre_, 0x40);
  return std::nullopt;
}

std::optional<Job> Client::Stb(const Unit& u, int /*suffix*/) {
  if (Count(u, 0, 0)) Respond(std::to_string(StatusByte()));
  return std::nullopt;
}

// A connection's commands run one after another: everything before is done.
std::optional<Job> Client::Opc(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0)) return std::nullopt;
  if (u.query) Respond("1");
  else esr_ |= 0x01;
  return std::nullopt;
}

std::optional<Job> Client::Wai(const Unit& u, int /*suffix*/) {
  Count(u, 0, 0);
  return std::nullopt;
}

std::optional<Job> Client::SystError(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0)) return std::nullopt;
  if (errors_.empty()) {
    Respond(scpi::ErrorEntry({}));
  } else {
    Respond(scpi::ErrorEntry(errors_.front()));
    errors_.pop_front();
  }
  return std::nullopt;
}

std::optional<Job> Client::SystErrorCount(const Unit& u, int /*suffix*/) {
  if (Count(u, 0, 0)) Respond(std::to_string(errors_.size()));
  return std::nullopt;
}

}  // namespace kv6420::server
