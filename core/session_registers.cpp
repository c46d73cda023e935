// Registers and the EEPROM: listings, the register browser, and the
// EEPROM write-back with its backup and verify.
#include "core/session.h"

#include <algorithm>
#include <stdexcept>

#include "core/conversion.h"
#include "core/eeprom_journal.h"
#include "core/files.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_pci.h"
#include "memory_layout.h"
#include "core/session_internal.h"

namespace kv6420::core {

// ---- registers and EEPROM

std::vector<RegisterValue> Session::ConfigRegisters(int32_t slot) {
  std::vector<RegisterValue> v;
  for (const RegisterRow& row : ConfigRows()) v.push_back({row, kv6420_ReadPCIConfigReg(slot, row.offset)});
  return v;
}

std::vector<RegisterValue> Session::LocalRegisters(int32_t slot) {
  std::vector<RegisterValue> v;
  for (const RegisterRow& row : LocalRows()) v.push_back({row, kv6420_ReadPCILocalReg(slot, row.offset)});
  return v;
}

EepromDwords Session::ReadEeprom(int32_t slot, const Progress& progress) {
  RequireCard(slot);
  EepromDwords d{};
  for (uint32_t k = 0; k < d.size(); ++k) {
    // The EEPROM is addressed in bytes, so dword k lies at offset 4 * k: d[3] comes from offset
    // 12.
    d[k] = kv6420_EEPROMReadDWord(slot, 4 * k);
    if (progress) progress(k + 1, static_cast<int64_t>(d.size()));
  }
  // Checked after the last read and before the result is returned, so that values from a card that
  // has gone are not taken for its EEPROM.
  RequirePresent(slot);
  return d;
}

QStringList Session::EepromListingRows(const EepromDwords& dwords) {
  // The listing asks by byte offset, the reverse of ReadEeprom's mapping: offset 12 gives
  // dwords[3].
  return EepromListing([&](uint32_t offset) { return dwords[offset / 4]; });
}

uint32_t Session::ReadRegister(int32_t slot, RegisterKind kind, uint32_t offset) {
  switch (kind) {
    case RegisterKind::kConfig: return kv6420_ReadPCIConfigReg(slot, offset);
    case RegisterKind::kLocal: return kv6420_ReadPCILocalReg(slot, offset);
    case RegisterKind::kEeprom: return kv6420_EEPROMReadDWord(slot, offset);
    // For RAM the offset is a word index, not a byte offset as for the EEPROM.
    case RegisterKind::kRam: return kv6420_ReadPoint(slot, 0, static_cast<int32_t>(offset));
    case RegisterKind::kPort: break;
  }
  // Reached for the port kind, which reads nothing from the card.
  return 0;
}

void Session::WriteRegister(int32_t slot, RegisterKind kind, uint32_t offset, uint32_t value) {
  switch (kind) {
    case RegisterKind::kConfig: kv6420_WritePCIConfigReg(slot, offset, value); break;
    case RegisterKind::kLocal: kv6420_WritePCILocalReg(slot, offset, value); break;
    case RegisterKind::kEeprom:
      // An offset past the EEPROM's end is ignored without an error; CheckRegisterOffset is the
      // call that reports it.
      if (offset < rules::kEepromBytes) kv6420_EEPROMWriteDWord(slot, offset, value);
      break;
    case RegisterKind::kRam:
      MemoryRewritten(slot);
      // Memory words have 16 bits, so only the low half of the value is written: 0x12345 stores
      // 0x2345.
      kv6420_WritePoint(slot, 0, static_cast<int32_t>(offset), static_cast<uint16_t>(value));
      break;
    case RegisterKind::kPort: break;
  }
}

EepromWrite Session::WriteEeprom(int32_t slot, const EepromDwords& image, const std::string& backup_path,
                                 const Progress& progress) {
  RequireCard(slot);
  EepromWrite w;
  // This one read serves as the backup file's content, the base for finding the changes and the
  // state to restore.
  const EepromDwords backup = ReadEeprom(slot);
  // The backup is on disk, complete, before the first dword changes: one
  // that does not read back as the card's EEPROM could not restore it.
  w.backup_path = SaveNewFile(backup_path, FileText(EepromListingRows(backup)));
  const StrictEepromFile saved = ReadEepromFileStrict(ReadFileBytes(w.backup_path, kMaxEepromFileBytes));
  if (!saved.error.isEmpty() || saved.dwords != backup)
    throw FileError(QStringLiteral("The backup \"%1\" does not read back as the card's EEPROM%2")
                        .arg(QPath(w.backup_path),
                             saved.error.isEmpty() ? QString() : QStringLiteral(" (") + saved.error + QLatin1Char(')'))
                        .toStdString());
  // Only dwords that differ are written. An image equal to the EEPROM gives no changes and no
  // journal record, but the backup is still saved and the verify still runs.
  for (uint32_t k = 0; k < image.size(); ++k)
    if (image[k] != backup[k]) w.changes.push_back({4 * k, backup[k], image[k]});
  // The intent is on disk before the first dword changes: a write cut short
  // is named at the next open (InterruptedEepromWrites).
  const std::string journal = w.changes.empty() ? std::string() : RecordEepromWrite(w.backup_path, backup, image);
  int64_t done = 0;
  // The added part leaves room for the reports of the verify read. With 3 changes the total is 35,
  // and the first dword read back reports 4.
  const int64_t total = static_cast<int64_t>(w.changes.size()) + 32;
  for (const EepromChange& c : w.changes) {
    kv6420_EEPROMWriteDWord(slot, c.offset, c.to);
    if (progress) progress(++done, total);
  }
  // The whole EEPROM is read back, not just the changed dwords, so a dword that changed
  // unintentionally is found as well.
  const EepromDwords after = ReadEeprom(slot, [&](int64_t k, int64_t) {
    if (progress) progress(done + k, total);
  });
  for (uint32_t k = 0; k < image.size(); ++k)
    if (after[k] != image[k]) w.mismatches.push_back({4 * k, image[k], after[k]});
  w.verified = w.mismatches.empty();
  if (!w.verified) {
    // The comparison is with what the card holds now, so only dwords that moved away from the
    // backup are written. With backup 5, image 7 and 6 read back, 5 is written again.
    for (uint32_t k = 0; k < image.size(); ++k)
      if (after[k] != backup[k]) kv6420_EEPROMWriteDWord(slot, 4 * k, backup[k]);
    w.restored = ReadEeprom(slot) == backup;
  }
  // Also reached after a failed verify, whose outcome the result carries. An exception before this
  // point leaves the record on disk for InterruptedEepromWrites to find.
  ForgetEepromWrite(journal);
  InterruptedEepromWrites(slot);  // forgets the records this write finished (a restore of their backup)
  // The write may have changed the serial number, so it is read again; Update tells the observers
  // only if the recorded value really changes.
  const int32_t serial = SerialNumber(slot);
  Update(slot, [serial](CardSettings& c) { c.serial = serial; });
  return w;
}

std::vector<InterruptedEepromWrite> Session::InterruptedEepromWrites(int32_t slot) {
  std::vector<InterruptedEepromWrite> out;
  const std::vector<EepromJournal> journals = EepromJournals();
  if (journals.empty()) return out;  // the usual case: the card is not read
  RequireCard(slot);
  const EepromDwords card = ReadEeprom(slot);
  for (const EepromJournal& j : journals) {
    bool resolved = false;
    if (auto w = JudgeEepromWrite(j, card, &resolved)) out.push_back(std::move(*w));
    // Reporting a write and dropping its record are separate decisions: the judgement sets the
    // flag, and a record that is not resolved stays for the next call.
    if (resolved) ForgetEepromWrite(j.path);
  }
  return out;
}

EepromWrite Session::WriteEepromDword(int32_t slot, int64_t offset, uint32_t value, const std::string& backup_path) {
  RequireCard(slot);
  rules::kEepromOffset.Check(offset);
  EepromDwords image = ReadEeprom(slot);
  // The offset check above keeps this index inside the image. All other dwords are the card's own,
  // so WriteEeprom normally finds at most this one to change: offset 12 replaces element 3.
  image[static_cast<size_t>(offset) / 4] = value;
  return WriteEeprom(slot, image, backup_path);
}

// The text promises that nothing was written, so CheckImageIdentifier has to run before
// WriteEeprom, which does not compare identifiers itself.
IdentifierMismatch::IdentifierMismatch(uint32_t image_id, uint32_t card_id)
    : std::runtime_error("identifier " + Hex8(image_id).toStdString() + " is not the card's " +
                         Hex8(card_id).toStdString() + "; nothing written"),
      image_id(image_id), card_id(card_id) {}

void Session::CheckImageIdentifier(int32_t slot, const EepromDwords& image, bool force) {
  RequireCard(slot);
  const uint32_t card_id = kv6420_EEPROMReadDWord(slot, rules::kIdOffset);
  // Forcing skips only the comparison; the card must still be there and its identifier is still
  // read.
  if (image[rules::kIdOffset / 4] != card_id && !force) throw IdentifierMismatch(image[rules::kIdOffset / 4], card_id);
}

std::string Session::VerifyFailureText(const EepromWrite& w) {
  // An empty text means that the verify succeeded.
  if (w.verified) return {};
  return w.restored ? "EEPROM verify failed; the backup was written back"
                    : "EEPROM verify failed and the backup did not read back either; the card's EEPROM needs "
                      "attention (backup: " + w.backup_path + ")";
}

void Session::CheckRegisterOffset(RegisterKind kind, int64_t offset) {
  switch (kind) {
    case RegisterKind::kConfig: rules::kConfigOffset.Check(offset); break;
    case RegisterKind::kLocal: rules::kLocalOffset.Check(offset); break;
    case RegisterKind::kEeprom: rules::kEepromOffset.Check(offset); break;
    case RegisterKind::kRam: rules::kMemoryWord.Check(offset); break;
    // A port offset passes unchecked, as ReadRegister and WriteRegister do nothing for that kind.
    case RegisterKind::kPort: break;
  }
}

}  // namespace kv6420::core
