// kv6420ctl: the KV6420 from scripts, test racks and CI. Data goes to
// stdout, messages to stderr; the exit status says what happened (see Usage).
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/conversion.h"
#include "core/listings.h"
#include "core/waveform.h"
#include "kv6420.h"
#include "kv6420_pci.h"

namespace {

using namespace kv6420::core;

enum Exit : int {
  kOk = 0,
  kTestErrors = 1,   // memtest found mismatches
  kBadInput = 2,     // usage, bad numbers, a file that is refused
  kNoCard = 3,       // no card in the named slot
  kOpenFailed = 4,   // the card exists but cannot be opened (reason given)
  kVerifyFailed = 5, // an EEPROM write did not read back
};

constexpr const char* kUsage = R"(usage: kv6420ctl [--card N] [--id 0xVVVVDDDD] COMMAND [options] [then COMMAND ...]

Commands (several may be joined with "then"; they run on one open card):
  list                          cards found: slot, identifier, serial number
  regs config|local|eeprom      register listing rows of the card
  eeprom save FILE              EEPROM listing to FILE (the tester's file format)
  eeprom write FILE [--force]   check, back up, write changed dwords, verify
  load FILE --channel C [--trigger] [--marker]
                                download a waveform text file as one segment
  sine --divisor D --length N [--skew] [--channel C] [--trigger] [--marker]
                                the tester's MAKE (D: 4, 8, 16, 32 or 64)
  run [--external] | stop | trigger
  clock HZ                      stop, select the sample clock
  atten LEVEL --channel C       attenuator level 0..63 of channel 1..4
  memtest [--times N]           memory test; exit 1 when it finds errors
  peek ADDR [COUNT] | poke ADDR VALUE | dump [--rows N]
                                waveform memory words (dump: display rows)

Each run opens the card afresh, and the first open in a process sets the
card's control registers to their start values (output stopped): join set-up
steps with "then", e.g.  kv6420ctl clock 150000000 then sine --divisor 32 --length 32768 then run

Exit status: 0 done, 1 memory errors found, 2 bad input, 3 no card,
4 open failed, 5 EEPROM verify failed.
)";

struct Failure {
  int code;
  std::string message;
};

[[noreturn]] void Fail(int code, const std::string& message) { throw Failure{code, message}; }

bool Interactive() { return isatty(STDERR_FILENO) != 0; }

void Progress(const char* what, long done, long total) {
  if (!Interactive()) return;
  std::fprintf(stderr, "\r%s %ld/%ld", what, done, total);
  if (done == total) std::fprintf(stderr, "\n");
}

// A whole number in [min, max], decimal or 0x-hexadecimal.
int64_t Number(const std::string& text, int64_t min, int64_t max, const char* what) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || errno != 0 || *end != '\0' || v < min || v > max)
    Fail(kBadInput, std::string(what) + " '" + text + "' is not a number from " + std::to_string(min) +
                        " to " + std::to_string(max));
  return v;
}

// One command's words: positionals and --options.
class Args {
 public:
  Args(std::string name, std::vector<std::string> words) : name_(std::move(name)) {
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.rfind("--", 0) == 0 && w.size() > 2) {
        options_[w.substr(2)];
        order_.push_back(w.substr(2));
        if (TakesValue(w.substr(2))) {
          if (i + 1 >= words.size()) Fail(kBadInput, name_ + ": " + w + " needs a value");
          options_[w.substr(2)] = words[++i];
        }
      } else {
        positional_.push_back(w);
      }
    }
  }
  static bool TakesValue(const std::string& option) {
    return option == "channel" || option == "divisor" || option == "length" || option == "times" || option == "rows";
  }
  // Refuses options the command does not know and a wrong number of positionals.
  void Expect(std::initializer_list<const char*> known, size_t min_pos, size_t max_pos) const {
    for (const std::string& o : order_) {
      bool ok = o == "help";
      for (const char* k : known) ok = ok || o == k;
      if (!ok) Fail(kBadInput, name_ + ": unknown option --" + o);
    }
    if (positional_.size() < min_pos || positional_.size() > max_pos)
      Fail(kBadInput, name_ + ": wrong number of arguments (see kv6420ctl --help)");
  }
  bool Has(const char* option) const { return options_.count(option) != 0; }
  std::optional<std::string> Value(const char* option) const {
    auto it = options_.find(option);
    return it == options_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  const std::vector<std::string>& positional() const { return positional_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<std::string> positional_;
  std::map<std::string, std::string> options_;
  std::vector<std::string> order_;
};

// The card in the chosen slot, opened on first use and closed at the end.
class Card {
 public:
  explicit Card(int slot) : slot_(slot) {}
  ~Card() {
    if (open_) kv6420_Close(slot_);
  }
  int32_t slot() {
    if (!open_) Open();
    return slot_;
  }

 private:
  void Open() {
    const int32_t r = kv6420_Open(slot_);
    switch (r) {
      case 0: open_ = true; return;
      case 1:
      case 6: Fail(kNoCard, "no card in slot " + std::to_string(slot_) + " (" + std::to_string(kv6420_CountCards()) + " found)");
      case 13: Fail(kOpenFailed, std::string("kernel driver not reachable: ") + kv6420_pci_last_error());
      default: Fail(kOpenFailed, "card " + std::to_string(slot_) + " cannot be opened: " + kv6420_pci_last_error());
    }
  }
  int32_t slot_;
  bool open_ = false;
};

QByteArray ReadFile(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) Fail(kBadInput, "cannot read " + path + ": " + f.errorString().toStdString());
  return f.readAll();
}

void SaveFile(const QString& path, const QByteArray& bytes) {
  QSaveFile f(path);  // a new file renamed into place: never half a file
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
    Fail(kBadInput, "cannot write " + path.toStdString() + ": " + f.errorString().toStdString());
}

void Print(const QStringList& lines) {
  for (const QString& l : lines) std::printf("%s\n", l.toLocal8Bit().constData());
}

std::array<uint32_t, 32> ReadEeprom(int32_t slot) {
  std::array<uint32_t, 32> d{};
  for (int k = 0; k < 32; ++k) {
    d[k] = kv6420_EEPROMReadDWord(slot, 4 * k);
    Progress("reading EEPROM", k + 1, 32);
  }
  return d;
}

QStringList Listing(const std::array<uint32_t, 32>& d) {
  return EepromListing([&](uint32_t offset) { return d[offset / 4]; });
}

uint32_t ChannelMask(const Args& a, bool required) {
  const auto c = a.Value("channel");
  if (!c) {
    if (required) Fail(kBadInput, a.name() + ": --channel is required");
    return 1;
  }
  return 1u << (Number(*c, 1, 8, "channel") - 1);
}

void Download(Card& card, const Args& a, const uint16_t* samples, int32_t n) {
  const int32_t slot = card.slot();
  kv6420_CreateSingleSegment(slot, ChannelMask(a, a.name() == "load"), n, 0, samples, a.Has("trigger") ? 1 : 0);
  if (a.Has("marker")) kv6420_SetMarkers(slot, 64, 255, 255);
}

int EepromWrite(Card& card, const Args& a) {
  const std::string path = a.positional()[1];
  const StrictEepromFile file = ReadEepromFileStrict(ReadFile(path));
  if (!file.error.isEmpty()) Fail(kBadInput, path + ": " + file.error.toStdString() + "; nothing written");
  const int32_t slot = card.slot();
  const std::array<uint32_t, 32> backup = ReadEeprom(slot);
  if (file.dwords[0] != backup[0] && !a.Has("force"))
    Fail(kBadInput, path + ": identifier " + Hex8(file.dwords[0]).toStdString() + " is not the card's " +
                        Hex8(backup[0]).toStdString() + "; nothing written (--force writes it anyway)");
  const QFileInfo info(QString::fromStdString(path));
  const QString backup_path = info.dir().filePath(
      info.completeBaseName() + QStringLiteral(".backup-") +
      QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".txt"));
  SaveFile(backup_path, FileText(Listing(backup)));
  std::fprintf(stderr, "backup of the card's EEPROM: %s\n", qPrintable(backup_path));

  auto write_changes = [&](const std::array<uint32_t, 32>& from, const std::array<uint32_t, 32>& to, bool say) {
    int n = 0;
    for (int k = 0; k < 32; ++k) {
      if (from[k] == to[k]) continue;
      if (say) std::printf("%02Xh: %s -> %s\n", 4 * k, qPrintable(Hex8(from[k])), qPrintable(Hex8(to[k])));
      kv6420_EEPROMWriteDWord(slot, 4 * k, to[k]);
      Progress("writing EEPROM", ++n, 32);
    }
    return n;
  };
  const int changed = write_changes(backup, file.dwords, true);
  if (changed == 0) std::fprintf(stderr, "EEPROM already holds the file's values; nothing written\n");
  const std::array<uint32_t, 32> after = ReadEeprom(slot);
  if (after != file.dwords) {
    for (int k = 0; k < 32; ++k)
      if (after[k] != file.dwords[k])
        std::fprintf(stderr, "%02Xh reads %s, written %s\n", 4 * k, qPrintable(Hex8(after[k])), qPrintable(Hex8(file.dwords[k])));
    write_changes(after, backup, false);
    const bool restored = ReadEeprom(slot) == backup;
    Fail(kVerifyFailed, restored ? "EEPROM verify failed; the backup was written back"
                                 : "EEPROM verify failed and the backup did not read back either; the card's EEPROM needs attention (backup: " +
                                       backup_path.toStdString() + ")");
  }
  return kOk;
}

int MemTestCommand(Card& card, const Args& a) {
  const int64_t times = a.Value("times") ? Number(*a.Value("times"), 1, 1000, "times") : 1;
  const int32_t slot = card.slot();
  int64_t errors = 0;
  for (int64_t i = 0; i < times; ++i) {
    errors += MemTest(slot);
    Progress("memory test", static_cast<long>(i + 1), static_cast<long>(times));
  }
  std::printf("Memory Errors = %lld\n", static_cast<long long>(errors));
  return errors > 0 ? kTestErrors : kOk;
}

int Run(Card& card, const Args& a, uint32_t vendor_device) {
  const std::string& c = a.name();
  if (c == "list") {
    a.Expect({}, 0, 0);
    const int32_t n = kv6420_CountCards();
    if (n == KV6420_STATUS_NO_DRIVER) Fail(kOpenFailed, std::string("kernel driver not reachable: ") + kv6420_pci_last_error());
    if (n == 0) Fail(kNoCard, "no card with identifier " + Hex8(vendor_device).toStdString());
    for (int32_t s = 1; s <= n; ++s) {
      if (s > 4) {
        std::printf("%d  %04X:%04X  (slots 1 to 4 only)\n", s, vendor_device >> 16, vendor_device & 0xFFFF);
        continue;
      }
      const int32_t r = kv6420_Open(s);
      if (r != 0) {
        std::printf("%d  %04X:%04X  cannot be opened: %s\n", s, vendor_device >> 16, vendor_device & 0xFFFF, kv6420_pci_last_error());
        continue;
      }
      const uint32_t id = kv6420_ReadPCIConfigReg(s, 0);
      std::printf("%d  %04X:%04X  serial %d\n", s, id & 0xFFFF, id >> 16, static_cast<int32_t>(kv6420_EEPROMReadDWord(s, 0x74)));
      kv6420_Close(s);
    }
    return kOk;
  }
  if (c == "regs") {
    a.Expect({}, 1, 1);
    const std::string which = a.positional()[0];
    const int32_t slot = card.slot();
    if (which == "eeprom") {
      Print(Listing(ReadEeprom(slot)));
    } else if (which == "config" || which == "local") {
      const bool config = which == "config";
      for (const RegisterRow& row : config ? ConfigRows() : LocalRows())
        Print({ListingRow(row, config ? kv6420_ReadPCIConfigReg(slot, row.offset) : kv6420_ReadPCILocalReg(slot, row.offset))});
    } else {
      Fail(kBadInput, "regs: config, local or eeprom, not '" + which + "'");
    }
    return kOk;
  }
  if (c == "eeprom") {
    if (a.positional().empty()) Fail(kBadInput, "eeprom: save FILE or write FILE");
    const std::string& what = a.positional()[0];
    if (what == "save") {
      a.Expect({}, 2, 2);
      const int32_t slot = card.slot();
      SaveFile(QString::fromStdString(a.positional()[1]), FileText(Listing(ReadEeprom(slot))));
      return kOk;
    }
    if (what == "write") {
      a.Expect({"force"}, 2, 2);
      return EepromWrite(card, a);
    }
    Fail(kBadInput, "eeprom: save FILE or write FILE, not '" + what + "'");
  }
  if (c == "load") {
    a.Expect({"channel", "trigger", "marker"}, 1, 1);
    ChannelMask(a, true);
    const QByteArray text = ReadFile(a.positional()[0]);
    std::vector<uint16_t> samples(kSampleBufferWords, 0);
    const size_t n = ReadWaveformText(std::string_view(text.constData(), static_cast<size_t>(text.size())), samples.data(), kMaxFileValues);
    Download(card, a, samples.data(), static_cast<int32_t>(n));
    std::fprintf(stderr, "%zu values downloaded\n", n);
    return kOk;
  }
  if (c == "sine") {
    a.Expect({"divisor", "length", "skew", "channel", "trigger", "marker"}, 0, 0);
    if (!a.Value("divisor") || !a.Value("length")) Fail(kBadInput, "sine: --divisor and --length are required");
    const int64_t d = Number(*a.Value("divisor"), 4, 64, "divisor");
    if (d != 4 && d != 8 && d != 16 && d != 32 && d != 64) Fail(kBadInput, "sine: divisor 4, 8, 16, 32 or 64");
    int64_t n = Number(*a.Value("length"), 1, 1048576, "length");
    if (n == 1048576) n = 1048448;  // as the tester: room for the lead and trailing blocks
    const double divisor = a.Has("skew") ? SkewedDivisor(n, static_cast<double>(d)) : static_cast<double>(d);
    ChannelMask(a, false);
    std::vector<uint16_t> samples(static_cast<size_t>(n));
    MakeSine(samples.data(), n, divisor);
    Download(card, a, samples.data(), static_cast<int32_t>(n));
    return kOk;
  }
  if (c == "run") {
    a.Expect({"external"}, 0, 0);
    kv6420_SetTriggerMode(card.slot(), a.Has("external") ? 2 : 1, 0);
    return kOk;
  }
  if (c == "stop" || c == "trigger") {
    a.Expect({}, 0, 0);
    if (c == "stop") kv6420_SetTriggerMode(card.slot(), 0, 0);
    else kv6420_SetSoftTrigger(card.slot());
    return kOk;
  }
  if (c == "clock") {
    a.Expect({}, 1, 1);
    const int64_t hz = Number(a.positional()[0], 0, 0xFFFFFFFFll, "clock");
    kv6420_SetTriggerMode(card.slot(), 0, 0);
    kv6420_SetClock(card.slot(), static_cast<uint32_t>(hz));
    if (hz != 150000000 && hz != 75000000 && hz != 37500000 && hz <= 300000000)
      std::fprintf(stderr, "clock %lld Hz selects no clock setting (150000000, 75000000, 37500000 or above 300000000)\n",
                   static_cast<long long>(hz));
    return kOk;
  }
  if (c == "atten") {
    a.Expect({"channel"}, 1, 1);
    const int64_t level = Number(a.positional()[0], 0, 63, "level");
    const uint32_t mask = ChannelMask(a, true);
    if (mask > 8) Fail(kBadInput, "atten: channels 1 to 4 have attenuators");
    kv6420_Set_Atten(card.slot(), static_cast<int32_t>(mask), static_cast<int32_t>(level));
    return kOk;
  }
  if (c == "memtest") {
    a.Expect({"times"}, 0, 0);
    return MemTestCommand(card, a);
  }
  if (c == "peek") {
    a.Expect({}, 1, 2);
    const int64_t addr = Number(a.positional()[0], 0, 16777215, "address");
    const int64_t count = a.positional().size() > 1 ? Number(a.positional()[1], 1, 16777216 - addr, "count") : 1;
    for (int64_t w = addr; w < addr + count; ++w)
      std::printf("%06llX %s\n", static_cast<long long>(w), qPrintable(Hex4(kv6420_ReadPoint(card.slot(), 0, static_cast<int32_t>(w)))));
    return kOk;
  }
  if (c == "poke") {
    a.Expect({}, 2, 2);
    const int64_t addr = Number(a.positional()[0], 0, 16777215, "address");
    const int64_t value = Number(a.positional()[1], 0, 65535, "value");
    kv6420_WritePoint(card.slot(), 0, static_cast<int32_t>(addr), static_cast<uint16_t>(value));
    return kOk;
  }
  if (c == "dump") {
    a.Expect({"rows"}, 0, 0);
    const int64_t rows = a.Value("rows") ? Number(*a.Value("rows"), 1, 1048576, "rows") : 64;
    const int32_t slot = card.slot();
    std::printf("%s\n%s\n", kMemoryHeader1, kMemoryHeader2);
    for (int64_t r = 0; r < rows; ++r) {
      uint16_t words[16];
      for (int k = 0; k < 16; ++k) words[k] = kv6420_ReadPoint(slot, 0, static_cast<int32_t>(16 * r + k));
      std::printf("%s\n", qPrintable(MemoryDisplayRow(static_cast<int32_t>(16 * r), words)));
    }
    return kOk;
  }
  Fail(kBadInput, "unknown command '" + c + "' (see kv6420ctl --help)");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<std::string> words(argv + 1, argv + argc);
  try {
    int slot = 1;
    uint32_t id = 0x10B59052;
    size_t i = 0;
    for (; i < words.size() && words[i].rfind("--", 0) == 0; ++i) {
      if (words[i] == "--help") {
        std::printf("%s", kUsage);
        return kOk;
      }
      if (i + 1 >= words.size()) Fail(kBadInput, words[i] + " needs a value");
      if (words[i] == "--card") slot = static_cast<int>(Number(words[++i], 1, 4, "card"));
      else if (words[i] == "--id") id = static_cast<uint32_t>(Number(words[++i], 0, 0xFFFFFFFFll, "id"));
      else Fail(kBadInput, "unknown option " + words[i]);
    }
    std::vector<Args> commands;
    while (i < words.size()) {
      std::vector<std::string> part;
      const std::string name = words[i++];
      while (i < words.size() && words[i] != "then") part.push_back(words[i++]);
      if (i < words.size()) ++i;  // "then"
      commands.emplace_back(name, part);
    }
    if (commands.empty()) {
      std::fprintf(stderr, "%s", kUsage);
      return kBadInput;
    }
    for (const Args& a : commands) {
      if (a.Has("help")) {
        std::printf("%s", kUsage);
        return kOk;
      }
    }
    SetDeviceID(id);
    Card card(slot);
    int status = kOk;
    for (const Args& a : commands) {
      const int r = Run(card, a, id);
      if (r != kOk) status = r;
    }
    return status;
  } catch (const Failure& f) {
    std::fprintf(stderr, "kv6420ctl: %s\n", f.message.c_str());
    return f.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kv6420ctl: %s\n", e.what());
    return kBadInput;
  }
}
