#include "server/scpi_commands.h"

namespace kv6420::server {

const std::vector<CommandRow>& CommandRows() {
  // {{id, header, command form, query form}, the subsystem that handles it}
  static const std::vector<CommandRow> rows = {
      {{kIdn, "*IDN", false, true}, Subsystem::kSystem},
      {{kRst, "*RST", true, false}, Subsystem::kSystem},
      {{kCls, "*CLS", true, false}, Subsystem::kStatus},
      {{kEsr, "*ESR", false, true}, Subsystem::kStatus},
      {{kEse, "*ESE", true, true}, Subsystem::kStatus},
      {{kSre, "*SRE", true, true}, Subsystem::kStatus},
      {{kStb, "*STB", false, true}, Subsystem::kStatus},
      {{kOpc, "*OPC", true, true}, Subsystem::kStatus},
      {{kWai, "*WAI", true, false}, Subsystem::kStatus},
      {{kTrg, "*TRG", true, false}, Subsystem::kSource},
      {{kTst, "*TST", false, true}, Subsystem::kSystem},
      {{kSystError, "SYSTem:ERRor[:NEXT]", false, true}, Subsystem::kStatus},
      {{kSystErrorCount, "SYSTem:ERRor:COUNt", false, true}, Subsystem::kStatus},
      {{kSystVersion, "SYSTem:VERSion", false, true}, Subsystem::kSystem},
      {{kSystLockRequest, "SYSTem:LOCK:REQuest", false, true}, Subsystem::kSystem},
      {{kSystLockRelease, "SYSTem:LOCK:RELease", true, false}, Subsystem::kSystem},
      {{kSystLockOwner, "SYSTem:LOCK:OWNer", false, true}, Subsystem::kSystem},
      {{kInstCatalog, "INSTrument:CATalog", false, true}, Subsystem::kSystem},
      {{kInstSelect, "INSTrument[:SELect]", true, true}, Subsystem::kSystem},
      {{kFrequency, "[SOURce#]:FREQuency[:CW]", true, true}, Subsystem::kSource},
      {{kOutput, "OUTPut[:STATe]", true, true}, Subsystem::kSource},
      {{kTrigSource, "TRIGger:SOURce", true, true}, Subsystem::kSource},
      {{kTrigImmediate, "TRIGger[:IMMediate]", true, false}, Subsystem::kSource},
      {{kMarker, "MARKer[:STATe]", true, true}, Subsystem::kSource},
      {{kAttenuation, "[SOURce#]:ATTenuation", true, true}, Subsystem::kSource},
      {{kDataDac, "[SOURce#]:DATA:DAC", true, false}, Subsystem::kSource},
      {{kFuncSine, "[SOURce#]:FUNCtion:SINusoid", true, false}, Subsystem::kSource},
      {{kMemData, "MEMory:DATA", true, true}, Subsystem::kMemory},
      {{kMemDecode, "MEMory:DECode", false, true}, Subsystem::kMemory},
      {{kMemClear, "MEMory:CLEar", true, false}, Subsystem::kMemory},
      {{kDiagMemTest, "DIAGnostic:MEMory:TEST", false, true}, Subsystem::kMemory},
      {{kDiagEeprom, "DIAGnostic:EEPROM", true, true}, Subsystem::kMemory},
      {{kDiagEepromList, "DIAGnostic:EEPROM:LIST", false, true}, Subsystem::kMemory},
      {{kSeqData, "SEQuence:DATA", true, true}, Subsystem::kSequence},
      {{kSeqLoad, "SEQuence:LOAD", true, false}, Subsystem::kSequence},
      {{kSeqUpdate, "SEQuence:UPDate", true, false}, Subsystem::kSequence},
      {{kSeqVerify, "SEQuence:VERify", false, true}, Subsystem::kSequence},
      {{kSeqDelete, "SEQuence:DELete[:ALL]", true, false}, Subsystem::kSequence},
      {{kSeqCount, "SEQuence:SEGMent:COUNt", false, true}, Subsystem::kSequence},
      {{kSeqSamples, "SEQuence:SEGMent#:SAMPles", true, true}, Subsystem::kSequence},
      {{kSeqDac, "SEQuence:SEGMent#:DATA:DAC", true, false}, Subsystem::kSequence},
      {{kSeqRepeat, "SEQuence:SEGMent#:REPeat", true, true}, Subsystem::kSequence},
      {{kSeqTrigger, "SEQuence:SEGMent#:TRIGger", true, true}, Subsystem::kSequence},
      {{kSeqNext, "SEQuence:SEGMent#:NEXT", true, true}, Subsystem::kSequence},
      {{kSeqLead, "SEQuence:SEGMent#:LEAD", true, true}, Subsystem::kSequence},
      {{kSeqTrail, "SEQuence:SEGMent#:TRAil", true, true}, Subsystem::kSequence},
  };
  return rows;
}

const std::vector<scpi::CommandDef>& CommandDefs() {
  static const std::vector<scpi::CommandDef> defs = [] {
    std::vector<scpi::CommandDef> d;
    for (const CommandRow& row : CommandRows()) d.push_back(row.def);
    return d;
  }();
  return defs;
}

Subsystem SubsystemOf(int command) {
  static const std::vector<Subsystem> by_id = [] {
    std::vector<Subsystem> v;
    for (const CommandRow& row : CommandRows()) {
      if (static_cast<size_t>(row.def.id) >= v.size()) v.resize(static_cast<size_t>(row.def.id) + 1);
      v[static_cast<size_t>(row.def.id)] = row.subsystem;
    }
    return v;
  }();
  return by_id.at(static_cast<size_t>(command));
}

const scpi::CommandTree& Commands() {
  static const scpi::CommandTree tree(CommandDefs());
  return tree;
}

}  // namespace kv6420::server
