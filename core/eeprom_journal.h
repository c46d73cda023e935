// EEPROM writes in progress, recorded before the first dword changes, so that
// a write cut short (the process killed, the machine down) is found and named
// at the next open instead of leaving a torn dword unnoticed.
//
// The records live in the user's state directory, $XDG_STATE_HOME/kv6420
// (else ~/.local/state/kv6420), not beside the backup: the next open must
// find them without knowing where the backup went.
#ifndef KV6420_CORE_EEPROM_JOURNAL_H
#define KV6420_CORE_EEPROM_JOURNAL_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv6420::core {

using EepromDwords = std::array<uint32_t, 32>;

std::string EepromJournalDir();

struct EepromJournal {
  std::string path;  // the record itself
  std::string backup_path;
  EepromDwords before{};  // the card's EEPROM when the write began
  EepromDwords image{};   // what it was to hold
};

// Saves the record, complete and synced, before anything is written; returns
// its path. Throws FileError.
std::string RecordEepromWrite(const std::string& backup_path, const EepromDwords& before, const EepromDwords& image);
void ForgetEepromWrite(const std::string& journal);
// Every record in the directory (none: no record, or no directory). One that
// does not read as a record is left out.
std::vector<EepromJournal> EepromJournals();

// A write found unfinished on a card: the dwords that do not hold what it
// was to write.
struct InterruptedEepromWrite {
  struct Dword {
    uint32_t offset, before, wanted, reads;
  };
  std::string journal;
  std::string backup_path;
  std::vector<Dword> unfinished;
  // "an EEPROM write was interrupted: dword 6Ch reads ...; kv6420ctl eeprom
  // restore BACKUP writes the backup back"
  std::string Text() const;
};

// What a record says of a card that reads `card`: nothing when the record is
// of another card (a dword the write did not touch differs), or when the
// write finished or never began (the card holds the image or the EEPROM from
// before); *resolved then says whether the record is of this card and done.
std::optional<InterruptedEepromWrite> JudgeEepromWrite(const EepromJournal& j, const EepromDwords& card,
                                                       bool* resolved);

}  // namespace kv6420::core

#endif
