// The card session: the application state the front ends share (cards found,
// selected card and channel, the sample buffer, each card's run state) and
// every card operation they perform, on the driver library. Widget-free and
// synchronous: the tester calls it on its worker, kv6420ctl and the other
// front ends call it directly. Results come back as data; the front ends
// decide how to show them.
#ifndef KV6420_CORE_SESSION_H
#define KV6420_CORE_SESSION_H

#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/eeprom_journal.h"
#include "core/listings.h"
#include "core/waveform_files.h"

namespace kv6420::core {

// Reports `done` of `total` steps of counted work.
using Progress = std::function<void(int64_t done, int64_t total)>;
// Asked between steps of long work; true stops it there.
using Cancel = std::function<bool()>;

// Sequences: the model and its results are in sequence.h.
struct Sequence;
struct ResolvedSequence;
struct SequenceLoad;
struct SequenceUpdate;
struct SequenceReadBack;
struct SequenceVerify;
// Single-segment requests: single_segment.h.
struct MakeSineRequest;
struct PlayableFile;

// Card work asked of a slot with no open card. Nothing was done.
class NoCardError : public std::runtime_error {
 public:
  explicit NoCardError(int32_t slot) : std::runtime_error("no card in slot " + std::to_string(slot)), slot(slot) {}
  int32_t slot;

 protected:
  NoCardError(int32_t slot, const std::string& text) : std::runtime_error(text), slot(slot) {}
};

// The card went away while open (removed, disabled, its mapping revoked):
// what it reads from now on are zeros, not data. "card N is gone: why".
class CardGoneError : public NoCardError {
 public:
  CardGoneError(int32_t slot, const std::string& why)
      : NoCardError(slot, "card " + std::to_string(slot) + " is gone: " + why) {}
};

// A memory word that does not read back as written.
struct WordMismatch {
  int64_t word;
  uint16_t written, read;
};

enum class RunMode { kStopped = 0, kRunning = 1, kExternalTrigger = 2 };

// One card's settings as this process last made them: the card's control
// registers are write-only, so this is the only record of them. Every front
// end reads it; none keeps a copy.
struct CardSettings {
  bool open = false;
  RunMode mode = RunMode::kStopped;
  uint32_t clock = 150000000;
  bool clock_known = false;       // this session set the clock (start-up, SetClock, a sequence's load)
  bool external_trigger = false;  // output waits for the external trigger; downloads are triggered segments
  uint8_t trigger_level = 0;      // the soft-trigger level with the external trigger
  bool markers = rules::kMarkFirstDataRow;  // downloads mark their first data row
  std::array<int, 4> attenuator{-1, -1, -1, -1};  // levels of channels 1..4; -1 until set
  int32_t serial = 0;             // EEPROM dword 74h: read by start-up and SerialNumber, kept by EEPROM writes
  bool operator==(const CardSettings&) const = default;
};

// ---- change events (Session::Subscribe)

// A card's settings record changed (its run state is `mode`): before and after.
struct SettingsChange {
  int32_t slot = 0;
  CardSettings before, after;
};

// A job of a card worker (core/card_worker.h) as its observers see it.
struct JobEvent {
  enum class Kind { kStarted, kProgress, kStatus, kEnded };
  Kind kind = Kind::kStarted;
  uint64_t id = 0;               // the worker's number for the job, from 1
  int32_t slot = 0;              // the card it works on; 0 for none
  std::string what;              // its name
  int64_t done = 0, total = 0;   // kProgress: how far (total 0: not known yet)
  std::string status;            // kStatus: the job's own line; kEnded: the error, "" on success
  bool ok = true;                // kEnded: it succeeded
  bool cancelled = false;        // kEnded: Cancel stopped it, or it was dropped before it began
};

// What an observer wants to hear; either may be empty. Both are called on
// the thread that made the change (a worker's, its progress ticker's, or the
// caller's), possibly from several threads at once: they must be quick,
// thread-safe and must not wait for the worker; a front end hands the event
// on to its own thread. Neither may call the session's card operations;
// reading Settings() is fine.
struct SessionObserver {
  std::function<void(const SettingsChange&)> settings;
  std::function<void(const JobEvent&)> job;
};

namespace internal {
struct ObserverHub;
struct ObserverEntry;
}  // namespace internal

// An observer's place in the session: it hears nothing more once this is
// reset or destroyed. Reset waits for a callback of it running on another
// thread (so that thread must not hold what the callback waits for); it may
// also be called from inside the observer's own callback. It may outlive
// the session.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription() { Reset(); }
  void Reset();
  explicit operator bool() const { return entry_ != nullptr; }

 private:
  friend class Session;
  Subscription(std::weak_ptr<internal::ObserverHub> hub, std::shared_ptr<internal::ObserverEntry> entry)
      : hub_(std::move(hub)), entry_(std::move(entry)) {}
  std::weak_ptr<internal::ObserverHub> hub_;
  std::shared_ptr<internal::ObserverEntry> entry_;
};

// Where a waveform goes: card, channel mask, the segment's trigger flag and
// whether the first data row gets the markers.
struct Target {
  int32_t slot = 1;
  uint32_t channels = 1;
  bool triggered = false;
  bool marker = rules::kMarkFirstDataRow;
};

// One card as `ListCards` finds it.
struct CardInfo {
  int32_t slot = 0;
  uint16_t vendor = 0, device = 0;  // from its configuration space
  int32_t serial = 0;               // EEPROM dword 74h
  int32_t open_status = 0;          // kv6420_Open's status; the rest is valid only when 0
  std::string reason;               // why it could not be opened
};

// Start-up discovery as the tester does it.
struct Startup {
  int32_t cards = 0;             // as counted: KV6420_STATUS_NO_DRIVER (13) when the driver is unreachable
  bool alternative_id = false;   // found only with the alternative identifier
  std::vector<int32_t> status;   // kv6420_Open's status for slots 1..min(cards, 4)
  std::string reason;            // the library's reason when none was found or an open failed
  // EEPROM writes a killed process left unfinished, by slot.
  std::vector<std::pair<int32_t, InterruptedEepromWrite>> interrupted;
};

// A waveform text file read into the sample buffer.
struct FileLoad {
  size_t values = 0;           // values read (and downloaded)
  size_t above_4095 = 0;       // values that reach into the sequencing nibbles
  bool stopped_early = false;  // reading stopped before the end of the file
  bool too_many = false;       // it stopped at a value: the file holds more than kMaxFileValues
  size_t stop_offset = 0;      // byte offset of the first item not read
  size_t stop_line = 0;        // its line (1-based) and column (1-based, in bytes)
  size_t stop_column = 0;
  QString stop_text;           // the first bytes there, control bytes as \xNN
};

// A waveform text file read and checked, not yet downloaded.
struct WaveformFile {
  std::string path;
  std::vector<uint16_t> samples;  // load.values of them
  FileLoad load;
};
// Reads at most kMaxWaveformFileBytes of the file. Throws FileError.
WaveformFile ReadWaveformFile(const std::string& path);
// The same from the file's bytes, read already.
WaveformFile WaveformFromText(const QByteArray& text, const std::string& path);
// "read N values; stopped at line L, column C (byte B) at '...'" or "read N values".
QString DescribeLoad(const FileLoad& load);

// Words [first, first + words.size()) of one card's memory.
struct MemoryImage {
  int64_t first = 0;
  std::vector<uint16_t> words;
  int64_t end() const { return first + static_cast<int64_t>(words.size()); }
  bool Holds(int64_t word) const { return word >= first && word < end(); }
  uint16_t at(int64_t word) const { return words[static_cast<size_t>(word - first)]; }
};

// The last single segment downloaded: where it went and how many samples.
struct DownloadRecord {
  Target to;
  int32_t samples = 0;
  std::string source;  // "MAKE" or the waveform file's path
};

// One row of a register listing: its description and the value read.
struct RegisterValue {
  RegisterRow row;
  uint32_t value;
};

// The register browser's types, in its box's order.
enum class RegisterKind { kConfig = 0, kLocal = 1, kEeprom = 2, kPort = 3, kRam = 4 };

using EepromDwords = std::array<uint32_t, 32>;

// An EEPROM image whose identifier dword is not the card's. Nothing written.
class IdentifierMismatch : public std::runtime_error {
 public:
  IdentifierMismatch(uint32_t image_id, uint32_t card_id);
  uint32_t image_id, card_id;
};

struct EepromChange {
  uint32_t offset;
  uint32_t from, to;  // for a mismatch: what was written and what reads back
};

// The outcome of WriteEeprom; the write is recorded (RecordEepromWrite)
// from before its first dword until it is done.
struct EepromWrite {
  std::string backup_path;             // where the card's EEPROM was saved first
  std::vector<EepromChange> changes;   // dwords written, old -> new
  std::vector<EepromChange> mismatches;  // after writing: written -> read back
  bool verified = false;  // every dword reads back as the image
  bool restored = false;  // verify failed and the backup reads back again
};

class Session {
 public:
  Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The samples MAKE and the text file loads leave for the card.
  std::vector<uint16_t> SampleBuffer;

  // Change events: every change of a card's settings record, whichever
  // front end made it, and every job event a worker publishes.
  [[nodiscard]] Subscription Subscribe(SessionObserver observer);
  // For card workers: tells every observer of the job event.
  void Publish(const JobEvent& event) const;

  // How far the operation whose long library call runs now has got, that
  // call's share counted from the PCI layer's accesses (kv6420_pci_accesses):
  // done of total, the same share of the whole as the operation's own
  // Progress reports, though not in its steps (RunTest reports runs).
  // Nothing between such calls. Any thread may ask while the call runs (a
  // worker's progress ticker does).
  std::optional<std::pair<int64_t, int64_t>> CallProgress() const;

  // Each card's settings. Safe to call from any thread: the SCPI server
  // answers queries from it while a card job runs.
  CardSettings Settings(int32_t slot) const;
  std::vector<int32_t> OpenSlots() const;
  bool IsOpen(int32_t slot) const { return Settings(slot).open; }
  RunMode Mode(int32_t slot) const { return Settings(slot).mode; }
  bool Running(int32_t slot) const { return Mode(slot) != RunMode::kStopped; }
  // Where a download to these channels goes under the card's settings
  // (trigger source and markers).
  Target TargetFor(int32_t slot, uint32_t channels) const;
  // Throws CardGoneError when the library finds the slot's card gone
  // (kv6420_pci_card_gone); called after every read whose words are data.
  static void RequirePresent(int32_t slot);
  // Throws NoCardError unless the slot holds an open card (CardGoneError
  // when it went away).
  void RequireCard(int32_t slot) const;

  // Discovery, open and close.
  Startup OpenStartupCards(uint32_t clock_hz);
  // Closes every slot this session opened.
  void CloseStartupCards();
  std::vector<CardInfo> ListCards(uint32_t id);
  int32_t CountCards();
  // kv6420_Open's status; on 0 (or "already open") the slot's record is open.
  int32_t Open(int32_t slot);
  // Gives the slot back. The output keeps running as it ran: closing does
  // not stop the card.
  int32_t Close(int32_t slot);
  void SetDeviceId(uint32_t id);
  int32_t SerialNumber(int32_t slot);
  // Why the last count or open failed, in words.
  static std::string LastFailure();
  // Selects the identifier as start-up finds cards (the default, else the
  // alternative when no card carries the default) and returns it.
  uint32_t SelectStartupId();

  // Output and settings. Each checks its arguments against the card's rules
  // (rules::ArgumentError) before anything is written.
  // Starts output; the trigger source becomes external or software.
  void Run(int32_t slot, bool external_trigger);
  void Stop(int32_t slot);
  void SoftTrigger(int32_t slot);
  // Selects the trigger source; running output restarts in the new mode.
  void SetTriggerSource(int32_t slot, bool external);
  // Whether downloads mark their first data row.
  void SetDownloadMarkers(int32_t slot, bool on);
  // Stops output, selects the clock (rules::CheckClockRequest), and restarts
  // output as it ran.
  void SetClock(int32_t slot, int64_t hz);

  // A card group (session_group.cpp): open cards driven as one instrument,
  // started, stopped and triggered with the writes that take effect back to
  // back on all of them (kv6420_group.h). Each call checks the whole group
  // first (rules::CheckGroupSlots, NoCardError for a slot not open,
  // rules::ArgumentError for cards of different clocks) and writes nothing
  // to any card when it is refused.
  void CheckGroup(std::span<const int32_t> cards) const;
  // Starts every card of the group; returns once all are started (with the
  // external trigger: all armed, waiting for it). The trigger level is the
  // first card's, and becomes every card's.
  void RunGroup(std::span<const int32_t> cards, bool external_trigger);
  void StopGroup(std::span<const int32_t> cards);
  void SoftTriggerGroup(std::span<const int32_t> cards);
  // Stops the group, selects the clock on every card, and restarts the
  // cards that ran, together, as they ran.
  void SetGroupClock(std::span<const int32_t> cards, int64_t hz);
  // A sequence on a card group (session_group_sequence.cpp). Channel c plays
  // on the group's card ceil(c / 8), output (c - 1) mod 8 + 1; every card
  // holds the same chain (ResolveGroupSequence), so that they stay in step.
  // The whole group is checked first (CheckGroup; the sequence's check for
  // the group's cards, SequenceError for a channel beyond them) and nothing
  // is written to any card when it is refused. Output that runs on any card
  // is stopped on all of them together, and the cards that ran start again
  // together once every card is done. Progress and cancel cover the group:
  // its cards' words summed. A preview renders each card's resolved form.
  SequenceLoad LoadGroupSequence(std::span<const int32_t> cards, const Sequence& seq, const Progress& progress = {},
                                 const Cancel& cancel = {});
  // Every card is read and compared before any is written (a card that
  // refuses is named in the problems).
  SequenceUpdate UpdateGroupSequence(std::span<const int32_t> cards, const Sequence& seq);
  // Each card against its share of the sequence; the differences name their card.
  SequenceVerify VerifyGroupSequence(std::span<const int32_t> cards, const Sequence& seq, const Progress& progress = {});
  // The cards' programs as one sequence of 8 x N channels. Cards whose chains
  // differ are refused (SequenceError naming the card and the field).
  SequenceReadBack ReadGroupSequence(std::span<const int32_t> cards, int64_t words = -1, const Progress& progress = {});
  void SetAttenuation(int32_t slot, uint32_t channels, int64_t level);
  void SetMarkers(int32_t slot, int64_t word, int64_t first, int64_t second);
  void BusEnable(int32_t slot, bool on);
  void SetRamOffset(int32_t slot, int64_t offset);

  // Waveforms. Output that runs is stopped for the download and restarted
  // afterwards (external trigger when the segment is triggered).
  // MAKE, the one preparation of a sine: the request checked
  // (MakeSineRequest::Check), its samples synthesised into the sample
  // buffer and downloaded. Returns the samples a channel written.
  int32_t MakeSine(const Target& to, const MakeSineRequest& request, const Progress& progress = {});
  // The samples as one segment: 8 to kSegmentSamples.max of them. Values
  // above 4095 are passed on (their top bits reach the sequencing fields);
  // LoadSamples refuses them.
  void Download(const Target& to, const uint16_t* samples, int32_t n);
  // A waveform file ReadPlayableFile took, as one segment. A text file goes
  // through the sample buffer to to.channels; a WAV or CSV file's channels
  // leave the buffer as it was: a one-channel file goes to to.channels,
  // file channel k to card channel k otherwise. A refused file throws
  // rules::ArgumentError with its reason, and nothing is written.
  void LoadPlayableFile(const Target& to, const PlayableFile& file);
  // Samples from a caller's buffer as one segment, checked before anything
  // is written (rules::ArgumentError: count, or the first value above 4095).
  // values_checked: the caller found no value above 4095 in the pass that
  // made the buffer, and the values are not looked at again.
  void LoadSamples(const Target& to, const uint16_t* samples, size_t n, bool values_checked = false);
  // Clears the area a triggered single segment of `samples` occupies
  // (default: Clean_16MEG's, words 0 to 16,776,319).
  void CleanSegmentArea(int32_t slot, int32_t samples = rules::kCleanSamples);
  // The last MAKE, file load or Download; none before the first, after a
  // WAV or CSV download, and once the slot's memory is written otherwise.
  const std::optional<DownloadRecord>& LastDownload() const { return last_download_; }
  // Counts the writes to a slot's memory (downloads, fills, tests, set-ups,
  // word writes): a view of what the memory holds is out of date once it moves.
  uint64_t MemoryWrites(int32_t slot) const;
  // A single segment's download is read back and checked by
  // VerifySingleSegment (segment_check.h).

  // The fixed set-ups of the special test page.
  void TwoSegmentSetUp();                  // card 1, two segments, 300 MHz
  void FourSegmentSetUp(uint32_t channels);  // card 1, four segments, 75 MHz
  void ClearedChannelsSetUp();             // card 1, every channel 1,024 zeros

  // Memory.
  void Fill(int32_t slot, uint16_t value, const Progress& progress = {});
  // Runs a memory or pattern test (rules::Tests(), by name) `runs` times;
  // the errors summed. Progress counts the runs; CallProgress follows each
  // run's one library call by its bus accesses (rules::TestAccesses).
  int64_t RunTest(int32_t slot, std::string_view test, int64_t runs, const Progress& progress = {});
  // Every span of words below is checked with rules::CheckSpan: one that
  // does not fit the memory is refused, and nothing is read or written.
  std::vector<uint16_t> ReadWords(int32_t slot, int64_t first, int64_t count, const Progress& progress = {});
  // Words [from, to) as an image: word reads with the bus held over the
  // whole read, so that no register traffic comes between them.
  MemoryImage ReadImage(int32_t slot, int64_t from, int64_t to, const Progress& progress = {});
  // Writes words from word `first` in block writes.
  void WriteImage(int32_t slot, const MemoryImage& image, const Progress& progress = {});
  void WriteWord(int32_t slot, int64_t word, uint16_t value);
  // `count` words from word `first` on, as one block write.
  void WriteWords(int32_t slot, int64_t first, const uint16_t* words, int64_t count);
  // The memory display: an empty line, the two headers and 64 rows (words 0..1023).
  QStringList MemoryDisplay(int32_t slot);
  // Display rows of `rows` rows from word 0, without the leading empty line.
  QStringList MemoryDump(int32_t slot, int64_t rows);

  // Sequences (session_sequence.cpp). A load checks the whole sequence first
  // (SequenceError, nothing written), pauses output, sets the sequence's
  // clock, writes the chain's image from word 0 in block writes, every word
  // once and no reads, and resumes output (external trigger when a segment
  // waits for one).
  SequenceLoad LoadSequence(int32_t slot, const Sequence& seq, const Progress& progress = {},
                            const Cancel& cancel = {});
  SequenceLoad LoadSequence(int32_t slot, const ResolvedSequence& seq, const Progress& progress = {},
                            const Cancel& cancel = {});
  // A check every cancellable call also makes between its blocks, as if it
  // were the call's own cancel (the Python module looks for Ctrl-C with it).
  void SetBetweenBlocks(Cancel check) { between_blocks_ = std::move(check); }
  // Writes what differs in the sequencing fields (repeat, trigger, next) and
  // the markers over the chain the card holds, as a load would write them,
  // and reads every written word back. Per segment of n samples it reads
  // n + 91 words: the six command rows, words 3 and 11 (markers, channel 1)
  // of every other data row and the lead block's first word. A card whose
  // data ends elsewhere (another length), or whose sample bits in any word
  // read differ from the sequence's, is refused with SequenceError naming
  // the segment and field ("a full load is needed"), nothing written; to say
  // where the card's data ends it then reads word 0 of each row onwards.
  // Other sample words are not read: only VerifySequence compares them.
  SequenceUpdate UpdateSequence(int32_t slot, const Sequence& seq);
  SequenceUpdate UpdateSequence(int32_t slot, const ResolvedSequence& seq);
  // The card's program, decoded, as a sequence; `words` from word 0 are read
  // (-1: the whole memory).
  SequenceReadBack ReadSequence(int32_t slot, int64_t words = -1, const Progress& progress = {});
  // The card against the sequence, word by word over the chain.
  SequenceVerify VerifySequence(int32_t slot, const Sequence& seq, const Progress& progress = {});
  SequenceVerify VerifySequence(int32_t slot, const ResolvedSequence& seq, const Progress& progress = {});

  // Registers and EEPROM.
  std::vector<RegisterValue> ConfigRegisters(int32_t slot);
  std::vector<RegisterValue> LocalRegisters(int32_t slot);
  EepromDwords ReadEeprom(int32_t slot, const Progress& progress = {});
  static QStringList EepromListingRows(const EepromDwords& dwords);
  // One register of a kind; PORT reads 0 and writes nothing, EEPROM offsets
  // from 80h on write nothing, RAM takes the offset as a word address and the
  // value's low 16 bits. The tester's register browser: the offsets are
  // the library's, unchecked.
  uint32_t ReadRegister(int32_t slot, RegisterKind kind, uint32_t offset);
  // For callers that take an offset from outside: a dword offset the kind
  // has (configuration 00h..FCh, local and EEPROM 00h..7Ch); PORT and RAM
  // take none here.
  static void CheckRegisterOffset(RegisterKind kind, int64_t offset);
  void WriteRegister(int32_t slot, RegisterKind kind, uint32_t offset, uint32_t value);
  // The EEPROM write-back: saves the card's EEPROM to a new file named
  // backup_path (or backup_path with "-2", "-3" ... when that exists: a
  // backup never replaces a file), checks that it reads back as the card's
  // EEPROM, writes only the dwords that differ from the image, reads all
  // back, and on a mismatch writes the backup back. Throws FileError, with
  // nothing written, when the backup cannot be saved complete.
  EepromWrite WriteEeprom(int32_t slot, const EepromDwords& image, const std::string& backup_path,
                          const Progress& progress = {});
  // The EEPROM writes of this card that a process killed mid-write left
  // unfinished (core/eeprom_journal.h); records the card shows finished, or
  // never begun, are forgotten. Reads the card only when a record exists.
  std::vector<InterruptedEepromWrite> InterruptedEepromWrites(int32_t slot);
  // One dword (offset checked with rules::kEepromOffset) written the same
  // way: backed up first, verified, restored on a mismatch.
  EepromWrite WriteEepromDword(int32_t slot, int64_t offset, uint32_t value, const std::string& backup_path);
  // Throws IdentifierMismatch unless the image's identifier dword is the
  // card's or `force` is set: another card's identifier would make the
  // card vanish from its own identifier at the next power-up.
  void CheckImageIdentifier(int32_t slot, const EepromDwords& image, bool force);
  // The one sentence for a write-back that did not verify; empty when it did.
  static std::string VerifyFailureText(const EepromWrite& w);

 private:
  void SetMode(int32_t slot, RunMode mode);
  // The update's read-and-compare on every card before any card is written
  // (session_sequence.cpp).
  SequenceUpdate UpdateCards(std::span<const int32_t> cards, std::span<const ResolvedSequence> seqs);
  // A group's cards that run, after stopping all of them together; and their
  // start, together, in the sequence's trigger source.
  std::vector<int32_t> PauseGroup(std::span<const int32_t> cards);
  void ResumeGroup(const std::vector<int32_t>& ran, bool triggered);
  void Update(int32_t slot, const std::function<void(CardSettings&)>& change);
  // The clock as this session selected it: known from then on.
  void RecordClock(int32_t slot, uint32_t hz);
  // Stops output for a download; returns how it ran.
  RunMode Pause(int32_t slot);
  void Resume(int32_t slot, RunMode was, bool triggered);
  // One kv6420_CreateSingleSegment, counted (Counted).
  void CreateSingleSegment(const Target& to, uint32_t channels, int32_t n, const uint16_t* samples,
                           const Progress& progress = {});
  // The single segment itself, recorded as the last download from `source`.
  void WriteSingleSegment(const Target& to, const uint16_t* samples, int32_t n, const std::string& source);
  // LoadPlayableFile's two kinds.
  void LoadWaveform(const Target& to, const WaveformFile& file);
  void DownloadChannels(const Target& to, const WaveformFileData& data);

  // Runs `call`, one library call on the slot that makes about `accesses`
  // bus accesses, as steps [done, done + accesses) of `total` for
  // CallProgress (session_events.cpp).
  void Counted(int32_t slot, int64_t done, int64_t accesses, int64_t total, const std::function<void()>& call);

  struct CountedCall {
    int32_t slot = 0;  // 0: none running
    uint64_t base = 0;
    int64_t done = 0, accesses = 0, total = 0;
  };
  mutable std::mutex counted_mutex_;
  CountedCall counted_;
  std::shared_ptr<internal::ObserverHub> hub_;

  Cancel between_blocks_;
  mutable std::mutex settings_mutex_;
  std::array<CardSettings, 5> settings_{};  // by slot; 0 unused
  std::optional<DownloadRecord> last_download_;
  std::array<std::atomic<uint64_t>, 5> memory_writes_{};  // by slot; 0 unused
  // Memory of the slot written by other means: the last download's record
  // no longer says what the card holds.
  void MemoryRewritten(int32_t slot);
  void CountWrite(int32_t slot);
};

}  // namespace kv6420::core

#endif
