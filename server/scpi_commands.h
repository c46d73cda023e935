// The instrument's command table: one row a command, with its header, whether
// it takes the command form, the query form or both, and the Client member
// that runs it. The table is the one place a command is named: a row's index
// is the id the parser's tree gives back, so a resolved header leads straight
// to its handler. The fuzz target resolves headers against this same table.
#ifndef KV6420_SERVER_SCPI_COMMANDS_H
#define KV6420_SERVER_SCPI_COMMANDS_H

#include <vector>

#include "server/instrument.h"
#include "server/scpi_parser.h"

namespace kv6420::server {

struct CommandRow {
  const char* header;  // e.g. "[SOURce#]:DATA:DAC", "SYSTem:ERRor[:NEXT]", "*IDN"
  bool set;            // accepts the command form
  bool query;          // accepts the query form
  Client::Handler handler;
  // A query's answer when it fails (its error queued): a client reading the
  // reply gets one of the form it expects. nullptr: 9.91E+37.
  const char* none = nullptr;
};

const std::vector<CommandRow>& CommandRows();
// The parser's view of the table: each row's header and forms, its index as the id.
const scpi::CommandTree& Commands();

}  // namespace kv6420::server

#endif
