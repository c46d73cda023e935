// The instrument's command table: every header it knows and whether it takes
// the command form, the query form or both. Widget-free and card-free, so the
// fuzz target resolves headers against the same table the server uses.
#ifndef KV6420_SERVER_SCPI_COMMANDS_H
#define KV6420_SERVER_SCPI_COMMANDS_H

#include <vector>

#include "server/scpi_parser.h"

namespace kv6420::server {

enum Command : int {
  kIdn,
  kRst,
  kCls,
  kEsr,
  kEse,
  kSre,
  kStb,
  kOpc,
  kWai,
  kTrg,
  kTst,
  kSystError,
  kSystErrorCount,
  kSystVersion,
  kSystLockRequest,
  kSystLockRelease,
  kSystLockOwner,
  kInstCatalog,
  kInstSelect,
  kFrequency,
  kOutput,
  kTrigSource,
  kTrigImmediate,
  kMarker,
  kAttenuation,
  kDataDac,
  kFuncSine,
  kMemData,
  kMemDecode,
  kMemClear,
  kDiagMemTest,
  kDiagEeprom,
  kDiagEepromList,
  // The SEQuence subsystem (sequence_handlers.cpp).
  kSeqData,
  kSeqLoad,
  kSeqUpdate,
  kSeqVerify,
  kSeqDelete,
  kSeqCount,
  kSeqSamples,
  kSeqDac,
  kSeqRepeat,
  kSeqTrigger,
  kSeqNext,
  kSeqLead,
  kSeqTrail,
};

// Whether a command belongs to the SEQuence subsystem.
constexpr bool IsSequenceCommand(int id) { return id >= kSeqData && id <= kSeqTrail; }

const std::vector<scpi::CommandDef>& CommandDefs();
const scpi::CommandTree& Commands();

}  // namespace kv6420::server

#endif
