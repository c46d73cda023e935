#include "server/scpi_commands.h"

namespace kv6420::server {

const std::vector<scpi::CommandDef>& CommandDefs() {
  //                                                               set    query
  static const std::vector<scpi::CommandDef> defs = {
      {kIdn, "*IDN", false, true},
      {kRst, "*RST", true, false},
      {kCls, "*CLS", true, false},
      {kEsr, "*ESR", false, true},
      {kEse, "*ESE", true, true},
      {kSre, "*SRE", true, true},
      {kStb, "*STB", false, true},
      {kOpc, "*OPC", true, true},
      {kWai, "*WAI", true, false},
      {kTrg, "*TRG", true, false},
      {kTst, "*TST", false, true},
      {kSystError, "SYSTem:ERRor[:NEXT]", false, true},
      {kSystErrorCount, "SYSTem:ERRor:COUNt", false, true},
      {kSystVersion, "SYSTem:VERSion", false, true},
      {kSystLockRequest, "SYSTem:LOCK:REQuest", false, true},
      {kSystLockRelease, "SYSTem:LOCK:RELease", true, false},
      {kSystLockOwner, "SYSTem:LOCK:OWNer", false, true},
      {kInstCatalog, "INSTrument:CATalog", false, true},
      {kInstSelect, "INSTrument[:SELect]", true, true},
      {kFrequency, "[SOURce#]:FREQuency[:CW]", true, true},
      {kOutput, "OUTPut[:STATe]", true, true},
      {kTrigSource, "TRIGger:SOURce", true, true},
      {kTrigImmediate, "TRIGger[:IMMediate]", true, false},
      {kMarker, "MARKer[:STATe]", true, true},
      {kAttenuation, "[SOURce#]:ATTenuation", true, true},
      {kDataDac, "[SOURce#]:DATA:DAC", true, false},
      {kFuncSine, "[SOURce#]:FUNCtion:SINusoid", true, false},
      {kMemData, "MEMory:DATA", true, true},
      {kMemDecode, "MEMory:DECode", false, true},
      {kMemClear, "MEMory:CLEar", true, false},
      {kDiagMemTest, "DIAGnostic:MEMory:TEST", false, true},
      {kDiagEeprom, "DIAGnostic:EEPROM", true, true},
      {kDiagEepromList, "DIAGnostic:EEPROM:LIST", false, true},
      {kSeqData, "SEQuence:DATA", true, true},
      {kSeqLoad, "SEQuence:LOAD", true, false},
      {kSeqUpdate, "SEQuence:UPDate", true, false},
      {kSeqVerify, "SEQuence:VERify", false, true},
      {kSeqDelete, "SEQuence:DELete[:ALL]", true, false},
      {kSeqCount, "SEQuence:SEGMent:COUNt", false, true},
      {kSeqSamples, "SEQuence:SEGMent#:SAMPles", true, true},
      {kSeqDac, "SEQuence:SEGMent#:DATA:DAC", true, false},
      {kSeqRepeat, "SEQuence:SEGMent#:REPeat", true, true},
      {kSeqTrigger, "SEQuence:SEGMent#:TRIGger", true, true},
      {kSeqNext, "SEQuence:SEGMent#:NEXT", true, true},
      {kSeqLead, "SEQuence:SEGMent#:LEAD", true, true},
      {kSeqTrail, "SEQuence:SEGMent#:TRAil", true, true},
  };
  return defs;
}

const scpi::CommandTree& Commands() {
  static const scpi::CommandTree tree(CommandDefs());
  return tree;
}

}  // namespace kv6420::server
