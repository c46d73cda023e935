/*
 * Holds the instrument's command table and derives from it the tree that resolves headers.
 * Commands() walks the rows in order and hands the tree their headers and forms with their
 * positions as ids, so an id from a match indexes CommandRows() directly. Both objects are built
 * on first use and shared by later callers as const references.
 */
#include "server/scpi_commands.h"

namespace kv6420::server {

// Row order has meaning: the tree searches from the top and takes the first row whose pattern fits
// and which has the requested form. In a header the capitals spell the short form, brackets mark
// nodes that may be left out and # allows a numeric suffix, so "[SOURce#]:FREQuency[:CW]" answers
// to FREQ as well as SOUR1:FREQUENCY:CW. The fallback "#10" is a block of zero bytes: one length
// digit, and that digit is 0.
const std::vector<CommandRow>& CommandRows() {
  // {header, command form, query form, handler, the answer of a failed query (9.91E+37 when none is given)}
  static const std::vector<CommandRow> rows = {
      {"*IDN", false, true, &Client::Idn},
      {"*RST", true, false, &Client::Rst},
      {"*CLS", true, false, &Client::Cls},
      {"*ESR", false, true, &Client::Esr},
      {"*ESE", true, true, &Client::Ese},
      {"*SRE", true, true, &Client::Sre},
      {"*STB", false, true, &Client::Stb},
      {"*OPC", true, true, &Client::Opc},
      {"*WAI", true, false, &Client::Wai},
      {"*TRG", true, false, &Client::Trigger},
      {"*TST", false, true, &Client::Tst},
      {"SYSTem:ERRor[:NEXT]", false, true, &Client::SystError},
      {"SYSTem:ERRor:COUNt", false, true, &Client::SystErrorCount},
      {"SYSTem:VERSion", false, true, &Client::SystVersion},
      {"SYSTem:LOCK:REQuest", false, true, &Client::SystLockRequest},
      {"SYSTem:LOCK:RELease", true, false, &Client::SystLockRelease},
      {"SYSTem:LOCK:OWNer", false, true, &Client::SystLockOwner, "\"\""},
      {"INSTrument:CATalog", false, true, &Client::InstCatalog, "\"\""},
      {"INSTrument[:SELect]", true, true, &Client::InstSelect},
      {"INSTrument:COUPle", true, true, &Client::InstCouple},
      {"[SOURce#]:FREQuency[:CW]", true, true, &Client::Frequency},
      {"OUTPut[:STATe]", true, true, &Client::Output},
      {"TRIGger:SOURce", true, true, &Client::TrigSource},
      {"TRIGger[:IMMediate]", true, false, &Client::Trigger},
      {"MARKer[:STATe]", true, true, &Client::Marker},
      {"[SOURce#]:ATTenuation", true, true, &Client::Attenuation},
      {"[SOURce#]:DATA:DAC", true, false, &Client::DataDac},
      {"[SOURce#]:FUNCtion:SINusoid", true, false, &Client::FuncSine},
      {"MEMory:DATA", true, true, &Client::MemData, "#10"},
      {"MEMory:DECode", false, true, &Client::MemDecode, "#10"},
      {"MEMory:CLEar", true, false, &Client::MemClear},
      {"DIAGnostic:MEMory:TEST", false, true, &Client::DiagMemTest},
      {"DIAGnostic:EEPROM", true, true, &Client::DiagEeprom},
      {"DIAGnostic:EEPROM:LIST", false, true, &Client::DiagEepromList, "\"\""},
      {"SEQuence:DATA", true, true, &Client::SeqData, "#10"},
      {"SEQuence:CARD:DATA", false, true, &Client::SeqCardData, "#10"},
      {"SEQuence:CHECk", false, true, &Client::SeqCheck},
      {"SEQuence:LOAD", true, false, &Client::SeqLoad},
      {"SEQuence:UPDate", true, false, &Client::SeqUpdate},
      {"SEQuence:VERify", false, true, &Client::SeqVerify, "9.91E+37,0,\"\""},
      {"SEQuence:DELete[:ALL]", true, false, &Client::SeqDelete},
      {"SEQuence:SEGMent:COUNt", false, true, &Client::SeqCount},
      {"SEQuence:SEGMent#:SAMPles", true, true, &Client::SeqSamples},
      {"SEQuence:SEGMent#:DATA:DAC", true, false, &Client::SeqDac},
      {"SEQuence:SEGMent#:SHAPe", true, true, &Client::SeqShape, "NONE"},
      {"SEQuence:SEGMent#:NAME", true, true, &Client::SeqName, "\"\""},
      {"SEQuence:SEGMent#:REPeat", true, true, &Client::SeqRepeat},
      {"SEQuence:SEGMent#:TRIGger", true, true, &Client::SeqTrigger},
      {"SEQuence:SEGMent#:NEXT", true, true, &Client::SeqNext},
      {"SEQuence:SEGMent#:LEAD", true, true, &Client::SeqLead},
      {"SEQuence:SEGMent#:TRAil", true, true, &Client::SeqTrail},
      {"SEQuence:SEGMent#:MARKer#", true, true, &Client::SeqMarker, "9.91E+37,9.91E+37,9.91E+37"},
      {"SEQuence:SEGMent#:MARKer:COUNt", false, true, &Client::SeqMarkerCount},
      {"SEQuence:SEGMent#:MARKer:DELete", true, false, &Client::SeqMarkerDelete},
  };
  // The table is a function-local static, so references into it stay valid between calls.
  return rows;
}

const scpi::CommandTree& Commands() {
  // The lambda runs once, on the first call, and builds the table first if nothing has asked for
  // it yet.
  static const scpi::CommandTree tree([] {
    std::vector<scpi::CommandDef> defs;
    const std::vector<CommandRow>& rows = CommandRows();
    // Ids are plain positions, so inserting a row renumbers those after it; code should not
    // hard-code an id.
    for (size_t i = 0; i < rows.size(); ++i)
      defs.push_back(scpi::CommandDef{static_cast<int>(i), rows[i].header, rows[i].set, rows[i].query});
    return defs;
  }());
  return tree;
}

}  // namespace kv6420::server
