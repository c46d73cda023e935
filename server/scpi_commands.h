// The instrument's command table: every header it knows, whether it takes
// the command form, the query form or both, and the subsystem that handles it. Widget-free and card-free, so the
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

// The subsystem whose handler runs a command (Client::HandlerFor).
enum class Subsystem { kStatus, kSystem, kSource, kMemory, kSequence };

// One row of the table: the header, its forms and who handles it.
struct CommandRow {
  scpi::CommandDef def;
  Subsystem subsystem;
};

const std::vector<CommandRow>& CommandRows();
// The parser's view of the table: headers and forms only.
const std::vector<scpi::CommandDef>& CommandDefs();
// The subsystem of a command id the table holds.
Subsystem SubsystemOf(int command);
const scpi::CommandTree& Commands();

}  // namespace kv6420::server

#endif
