// Identification, reset and self-test, the SYSTem subsystem (version and the
// lock shared by all connections) and the INSTrument subsystem (which card
// this connection works on).
#include <string>

#include "core/card_rules.h"
#include "server/instrument.h"

namespace kv6420::server {
namespace {

// The standard's year.revision form, sent as it stands to a version query.
constexpr const char* kScpiVersion = "1999.0";

}  // namespace

using scpi::Param;
using scpi::ParamKind;
using scpi::Unit;

namespace rules = core::rules;

// The serial comes from the session's settings for this connection's slot, so the answer goes out
// at once and no job is returned.
std::optional<Job> Client::Idn(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0)) return std::nullopt;
  Respond(instrument_.config().maker + ",KV6420," + std::to_string(instrument_.session().Settings(slot_).serial) +
          "," + instrument_.config().version);
  return std::nullopt;
}

std::optional<Job> Client::Rst(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0) || !ChangesCard()) return std::nullopt;
  coupled_.clear();
  return Job([slot = slot_](core::Session& s) {
    s.Stop(slot);
    s.SetClock(slot, rules::Clocks().front().value);
    s.SetTriggerSource(slot, false);
    s.SetDownloadMarkers(slot, true);
    return Reply{};
  });
}

// The memory test overwrites the waveform memory.
std::optional<Job> Client::Tst(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0) || !ChangesCard()) return std::nullopt;
  return Job([slot = slot_](core::Session& s) {
    // A non-zero result gives "1" whatever its size, so 3 errors and 300 look alike to the client.
    return Reply{s.RunTest(slot, rules::kMemoryTest, 1) == 0 ? "0" : "1", {}};
  });
}

std::optional<Job> Client::SystVersion(const Unit& u, int /*suffix*/) {
  if (Count(u, 0, 0)) Respond(kScpiVersion);
  return std::nullopt;
}

std::optional<Job> Client::SystLockRequest(const Unit& u, int /*suffix*/) {
  // A refused lock is an answer of 0, not an error.
  if (Count(u, 0, 0)) Respond(instrument_.TakeLock(id_, peer_) ? "1" : "0");
  return std::nullopt;
}

std::optional<Job> Client::SystLockRelease(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0)) return std::nullopt;
  const Instrument::LockHolder holder = instrument_.lock_holder();
  if (holder.id != 0 && holder.id != id_) Fail(scpi::kExecutionError, "the lock is held by " + holder.name);
  instrument_.ReleaseLock(id_);
  return std::nullopt;
}

std::optional<Job> Client::SystLockOwner(const Unit& u, int /*suffix*/) {
  if (Count(u, 0, 0)) Respond(scpi::Quoted(instrument_.lock_holder().name));
  return std::nullopt;
}

std::optional<Job> Client::InstCatalog(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0)) return std::nullopt;
  std::string list;
  for (int32_t s : instrument_.session().OpenSlots())
    list += (list.empty() ? "" : ",") + scpi::Quoted("CARD" + std::to_string(s));
  // Slots 1 and 3 give "CARD1","CARD3"; with no open card the client still gets an answer, an
  // empty quoted string.
  Respond(list.empty() ? scpi::Quoted("") : list);
  return std::nullopt;
}

std::optional<Job> Client::InstSelect(const Unit& u, int /*suffix*/) {
  if (u.query) {
    if (Count(u, 0, 0)) Respond(std::to_string(slot_));
    return std::nullopt;
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  const Param& p = u.params[0];
  int64_t n = 0;
  // CARD3 is taken by its last digit, '3' - '0' = 3; other forms, CARD7 among them, are left to
  // Integer and the slot range.
  if (p.kind == ParamKind::kCharacter && p.text.size() == 5 && scpi::IsWord({ParamKind::kCharacter, p.text.substr(0, 4), {}}, "CARD") &&
      p.text[4] >= '1' && p.text[4] <= '4') {
    n = p.text[4] - '0';
  } else if (auto v = Integer(u, 0, rules::kSlot.min, rules::kSlot.max, "card")) {
    n = *v;
  } else {
    return std::nullopt;
  }
  // Checked before slot_ is set, so a failed selection leaves the connection on its earlier card.
  // The exception is built for its text and not thrown.
  if (!instrument_.session().IsOpen(static_cast<int32_t>(n))) {
    Fail(scpi::kHardwareMissing, core::NoCardError(static_cast<int32_t>(n)).what());
    return std::nullopt;
  }
  slot_ = static_cast<int32_t>(n);
  return std::nullopt;
}

// INSTrument:COUPle <card>{,<card>} | ALL | NONE: the cards that OUTPut,
// TRIGger (and *TRG) and FREQuency then drive as one group, their register
// writes that take effect back to back, and that SEQuence loads, updates,
// verifies and reads back as one sequence of 8 x N channels. Each must be
// open and named once.
std::optional<Job> Client::InstCouple(const Unit& u, int /*suffix*/) {
  if (u.query) {
    if (!Count(u, 0, 0)) return std::nullopt;
    std::string list;
    for (int32_t c : coupled_) list += (list.empty() ? "" : ",") + std::to_string(c);
    Respond(list.empty() ? "NONE" : list);
    return std::nullopt;
  }
  if (!Count(u, 1, rules::kSlot.max)) return std::nullopt;
  std::vector<int32_t> cards;
  if (u.params.size() == 1 && scpi::IsWord(u.params[0], "NONE")) {
    coupled_.clear();
    return std::nullopt;
  }
  if (u.params.size() == 1 && scpi::IsWord(u.params[0], "ALL")) {
    cards = instrument_.session().OpenSlots();
  } else {
    for (size_t i = 0; i < u.params.size(); ++i) {
      const std::optional<int64_t> n = Integer(u, i, rules::kSlot.min, rules::kSlot.max, "card");
      if (!n) return std::nullopt;
      cards.push_back(static_cast<int32_t>(*n));
    }
  }
  if (!Holds([&] { rules::CheckGroupSlots(cards); }, scpi::kIllegalParameterValue)) return std::nullopt;
  for (int32_t c : cards)
    if (!instrument_.session().IsOpen(c)) {
      Fail(scpi::kHardwareMissing, core::NoCardError(c).what());
      return std::nullopt;
    }
  coupled_ = std::move(cards);
  return std::nullopt;
}

}  // namespace kv6420::server
