// Identification, reset and self-test, the SYSTem subsystem (version and the
// lock shared by all connections) and the INSTrument subsystem (which card
// this connection works on).
#include <string>

#include "core/card_rules.h"
#include "server/instrument.h"
#include "server/scpi_commands.h"

namespace kv6420::server {
namespace {

constexpr const char* kScpiVersion = "1999.0";

}  // namespace

using scpi::Param;
using scpi::ParamKind;
using scpi::Unit;

namespace rules = core::rules;

std::optional<Job> Client::ExecuteSystem(const Unit& u, int command, int /*suffix*/) {
  const core::Session& session = instrument_.session();
  const int32_t slot = slot_;
  const core::CardSettings card = session.Settings(slot);
  switch (static_cast<Command>(command)) {
    case kIdn:
      if (!Count(u, 0, 0)) break;
      Respond(instrument_.config().maker + ",KV6420," + std::to_string(card.serial) + "," +
              instrument_.config().version);
      break;
    case kRst:
      if (!Count(u, 0, 0) || !ChangesCard()) break;
      return Job([slot](core::Session& s) {
        s.Stop(slot);
        s.SetClock(slot, rules::Clocks().front().value);
        s.SetTriggerSource(slot, false);
        s.SetDownloadMarkers(slot, true);
        return Reply{};
      });
    case kTst:
      // The memory test overwrites the waveform memory.
      if (!Count(u, 0, 0) || !ChangesCard()) break;
      return Job([slot](core::Session& s) {
        return Reply{s.RunTest(slot, rules::kMemoryTest, 1) == 0 ? "0" : "1", {}};
      });
    case kSystVersion:
      if (Count(u, 0, 0)) Respond(kScpiVersion);
      break;
    case kSystLockRequest:
      if (Count(u, 0, 0)) Respond(instrument_.TakeLock(id_, peer_) ? "1" : "0");
      break;
    case kSystLockRelease:
      if (!Count(u, 0, 0)) break;
      if (instrument_.lock_owner() != 0 && instrument_.lock_owner() != id_)
        Fail(scpi::kExecutionError, "the lock is held by " + instrument_.lock_owner_name());
      instrument_.ReleaseLock(id_);
      break;
    case kSystLockOwner:
      if (Count(u, 0, 0)) Respond(scpi::Quoted(instrument_.lock_owner_name()));
      break;
    case kInstCatalog: {
      if (!Count(u, 0, 0)) break;
      std::string list;
      for (int32_t s : session.OpenSlots()) list += (list.empty() ? "" : ",") + scpi::Quoted("CARD" + std::to_string(s));
      Respond(list.empty() ? scpi::Quoted("") : list);
      break;
    }
    case kInstSelect: {
      if (u.query) {
        if (Count(u, 0, 0)) Respond(std::to_string(slot_));
        break;
      }
      if (!Count(u, 1, 1)) break;
      const Param& p = u.params[0];
      int64_t n = 0;
      if (p.kind == ParamKind::kCharacter && p.text.size() == 5 && scpi::IsWord({ParamKind::kCharacter, p.text.substr(0, 4), {}}, "CARD") &&
          p.text[4] >= '1' && p.text[4] <= '4') {
        n = p.text[4] - '0';
      } else if (auto v = Integer(u, 0, rules::kSlot.min, rules::kSlot.max, "card")) {
        n = *v;
      } else {
        break;
      }
      if (!session.IsOpen(static_cast<int32_t>(n))) {
        Fail(scpi::kHardwareMissing, core::NoCardError(static_cast<int32_t>(n)).what());
        break;
      }
      slot_ = static_cast<int32_t>(n);
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace kv6420::server
