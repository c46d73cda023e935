// The SCPI instrument without sockets: what every connection shares (the
// session's card records, the lock, the settings) and one connection's SCPI context
// (its input, error queue, status registers, selected card, responses).
// Commands that need the library come back as jobs for the one card worker;
// everything else is answered at once, so queries keep answering while the
// card is busy with long work. Each command is one Client member, named in
// its row of the command table (scpi_commands.cpp): a resolved header goes
// straight to its handler.
#ifndef KV6420_SERVER_INSTRUMENT_H
#define KV6420_SERVER_INSTRUMENT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <atomic>
#include <vector>

#include "core/session.h"
#include "server/scpi_parser.h"
#include "server/word_blocks.h"

namespace kv6420::core {
struct Sequence;
struct SequenceSegment;
}

namespace kv6420::server {

// What a card job gives back to its connection.
struct Reply {
  std::optional<std::string> response;
  std::vector<scpi::Error> errors;
};

// SCPI's "not a number": a setting not made yet, and the answer of a query
// that failed.
inline constexpr const char* kNotANumber = "9.91E+37";

// A job's reply that is one error and no response.
inline Reply Failed(int code, std::string detail) { return Reply{std::nullopt, {scpi::Error{code, std::move(detail)}}}; }

// Runs on the card worker, the only thread that calls the library.
using Job = std::function<Reply(core::Session&)>;

struct Config {
  std::string maker = "KV6420 Linux";
  std::string version;
  bool allow_eeprom_write = false;
  std::string backup_dir = ".";  // EEPROM backups before a write
  // Where a sequence's `file` sources may come from (links resolved); none:
  // file sources are refused.
  std::optional<std::string> files_dir;
  scpi::Limits limits;
};

// What every connection shares: the network thread and the message worker
// both run connections' commands. The cards' settings are the session's
// record, written by jobs on the card worker and read here for queries.
class Instrument {
 public:
  Instrument(Config config, const core::Session& session) : config_(std::move(config)), session_(session) {}
  const Config& config() const { return config_; }
  const core::Session& session() const { return session_; }

  // The connection holding the lock (id 0 when none) and its name, as one.
  struct LockHolder {
    uint64_t id = 0;
    std::string name;
  };
  LockHolder lock_holder() const;
  // Connection ids, unique across every way in (socket, VXI-11 link).
  uint64_t NewClientId() { return next_client_++; }
  bool TakeLock(uint64_t client, const std::string& name);
  void ReleaseLock(uint64_t client);

 private:
  Config config_;
  const core::Session& session_;
  mutable std::mutex lock_mutex_;
  LockHolder lock_;
  std::atomic<uint64_t> next_client_{1};
};

struct CommandRow;  // scpi_commands.h

class Client {
 public:
  // `id` is unique and never 0; `peer` names the connection in messages.
  Client(Instrument& instrument, uint64_t id, std::string peer);
  ~Client();  // gives up the lock
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  uint64_t id() const { return id_; }
  const std::string& peer() const { return peer_; }

  void Feed(std::string_view bytes);
  // A block's data read straight into its message (see scpi::Framer).
  char* BlockSpace(size_t* room) { return framer_.BlockSpace(room); }
  void BlockReceived(size_t n) { framer_.BlockReceived(n); }
  // Part of a message is held: a connection that ends now cuts it off.
  bool Partial() const { return framer_.Partial(); }
  bool AtBlockEnd() const { return framer_.AtBlockEnd(); }
  // Complete messages (or the rest of one) still to run.
  size_t Waiting() const { return messages_.size() + (message_ ? 1 : 0); }
  // A job of this connection is with the card worker.
  bool Busy() const { return busy_; }

  // Runs the received commands in order until one needs the card, and
  // returns its job; nothing when all received messages are done (or a job
  // is still out), or before starting a message of more than `largest`
  // bytes. Complete() then takes the job's reply.
  std::optional<Job> Next(size_t largest = SIZE_MAX);
  // The bytes of the message running, or else of the next to run (0: none).
  size_t NextBytes() const;
  // Response bytes not yet taken by TakeOutput().
  size_t OutputBytes() const { return output_.size(); }
  void Complete(Reply reply);
  // Response messages ready to send; `ends`, when given, gets where each
  // message ends in them (VXI-11 marks each end with END).
  std::string TakeOutput(std::vector<size_t>* ends = nullptr);
  // The status byte as *STB? reads it.
  uint8_t StatusByte() const;
  // A device clear: input not yet run, unsent responses and the rest of the
  // running message are dropped; a card job already out still finishes.
  void Clear();

  // The error queue holds this many; one more turns the last into -350.
  static constexpr size_t kErrorQueue = 20;
  // One message's response past this many bytes runs no further query: the
  // rest of the message is refused with -430, so a message of many
  // whole-memory queries cannot grow the server without bound.
  static constexpr size_t kMessageResponse = size_t{80} << 20;

  // A command's handler: the unit and its header's numeric suffix (-1 when
  // none is written). A job comes back when the command needs the card.
  using Handler = std::optional<Job> (Client::*)(const scpi::Unit& unit, int suffix);

 private:
  std::optional<Job> ExecuteCommand(const scpi::Unit& unit);

  // The table names the handlers, which stay private to the connection.
  friend const std::vector<CommandRow>& CommandRows();

  // The error queue and status registers (client_status.cpp).
  std::optional<Job> Cls(const scpi::Unit& u, int suffix);
  std::optional<Job> Esr(const scpi::Unit& u, int suffix);
  std::optional<Job> Ese(const scpi::Unit& u, int suffix);
  std::optional<Job> Sre(const scpi::Unit& u, int suffix);
  std::optional<Job> Stb(const scpi::Unit& u, int suffix);
  std::optional<Job> Opc(const scpi::Unit& u, int suffix);
  std::optional<Job> Wai(const scpi::Unit& u, int suffix);
  std::optional<Job> SystError(const scpi::Unit& u, int suffix);
  std::optional<Job> SystErrorCount(const scpi::Unit& u, int suffix);
  // *ESE and *SRE: `reg` set or read; the bits in `ignored` are never set.
  void EnableMask(const scpi::Unit& u, uint8_t& reg, uint8_t ignored);

  // *IDN, *RST, *TST, SYSTem and INSTrument (system_handlers.cpp).
  std::optional<Job> Idn(const scpi::Unit& u, int suffix);
  std::optional<Job> Rst(const scpi::Unit& u, int suffix);
  std::optional<Job> Tst(const scpi::Unit& u, int suffix);
  std::optional<Job> SystVersion(const scpi::Unit& u, int suffix);
  std::optional<Job> SystLockRequest(const scpi::Unit& u, int suffix);
  std::optional<Job> SystLockRelease(const scpi::Unit& u, int suffix);
  std::optional<Job> SystLockOwner(const scpi::Unit& u, int suffix);
  std::optional<Job> InstCatalog(const scpi::Unit& u, int suffix);
  std::optional<Job> InstSelect(const scpi::Unit& u, int suffix);
  std::optional<Job> InstCouple(const scpi::Unit& u, int suffix);

  // Clock, output, trigger, markers, attenuators, samples (source_handlers.cpp).
  std::optional<Job> Trigger(const scpi::Unit& u, int suffix);  // *TRG and TRIGger[:IMMediate]
  std::optional<Job> Frequency(const scpi::Unit& u, int suffix);
  std::optional<Job> Output(const scpi::Unit& u, int suffix);
  std::optional<Job> TrigSource(const scpi::Unit& u, int suffix);
  std::optional<Job> Marker(const scpi::Unit& u, int suffix);
  std::optional<Job> Attenuation(const scpi::Unit& u, int suffix);
  std::optional<Job> DataDac(const scpi::Unit& u, int suffix);
  std::optional<Job> FuncSine(const scpi::Unit& u, int suffix);

  // MEMory and DIAGnostic (memory_handlers.cpp).
  std::optional<Job> MemData(const scpi::Unit& u, int suffix);
  std::optional<Job> MemDecode(const scpi::Unit& u, int suffix);
  std::optional<Job> MemClear(const scpi::Unit& u, int suffix);
  std::optional<Job> DiagMemTest(const scpi::Unit& u, int suffix);
  std::optional<Job> DiagEeprom(const scpi::Unit& u, int suffix);
  std::optional<Job> DiagEepromList(const scpi::Unit& u, int suffix);

  // The SEQuence subsystem as a whole (sequence_handlers.cpp).
  std::optional<Job> SeqData(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqCardData(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqCheck(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqLoad(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqUpdate(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqVerify(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqDelete(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqCount(const scpi::Unit& u, int suffix);
  // The cards the connection's sequence goes to are there: the coupled
  // group (checked by its job), else the selected card.
  bool SequenceCardsReady();
  // The cards the sequence is for: the coupled group's, else 1.
  int SequenceCards() const;
  // The connection's sequence has a segment; -221 queued when not.
  bool SomethingToCompare(const scpi::Unit& u);
  // The connection's sequence, made empty on first use.
  core::Sequence& Building();

  // SEQuence:SEGMent<n> (segment_handlers.cpp).
  std::optional<Job> SeqSamples(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqDac(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqShape(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqRepeat(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqTrigger(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqNext(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqName(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqLead(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqTrail(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqMarker(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqMarkerCount(const scpi::Unit& u, int suffix);
  std::optional<Job> SeqMarkerDelete(const scpi::Unit& u, int suffix);
  // Parameter i as a value of a card rule: its range and step.
  std::optional<int64_t> Ruled(const scpi::Unit& u, size_t i, const core::rules::Range& range);
  // Parameter i as a whole number for the check to judge; MINimum and
  // MAXimum as the rule's ends.
  std::optional<int64_t> RuledValue(const scpi::Unit& u, size_t i, const core::rules::Range& range, const char* what);
  // A query of a limit (`SEQuence:SEGMent:REPeat? MAXimum`): true when it
  // was one, answered or refused.
  bool LimitQuery(const scpi::Unit& u, const core::rules::Range& range);
  // The segment SEGMent<n> names (1 when no number is written), or nothing
  // after -114 when there is none such.
  core::SequenceSegment* Segment(const scpi::Unit& u, int suffix);
  // A whole-number field of a segment (the file's `key`), judged at once.
  void SegmentField(const scpi::Unit& u, int suffix, const core::rules::Range& range,
                    int64_t core::SequenceSegment::*member, const char* key);
  // The core's check of one part of a segment at once: `probe` holds the
  // segment's name, length and that part (given back after). The errors
  // placed at `key` (and `channel`, `element` when given) are queued; false
  // when there were any.
  bool Early(core::SequenceSegment& probe, const std::string& key, int channel = 0, int64_t element = -1);

  void Respond(std::string text);
  void Fail(int code, std::string detail);
  void FinishMessage();
  bool Count(const scpi::Unit& u, size_t min, size_t max);
  bool MayChange();
  bool CardReady();
  int Channel(const scpi::Unit& u, int suffix, const core::rules::Range& rule);
  // Parameter i as a whole number in [min, max], or nothing after queueing the error.
  std::optional<int64_t> Integer(const scpi::Unit& u, size_t i, int64_t min, int64_t max, const char* what);
  // Parameter i as ON or OFF, or nothing after queueing the error.
  std::optional<bool> Boolean(const scpi::Unit& u, size_t i);
  // Parameters from `first` on as 16-bit samples: one definite-length block
  // of little-endian words, or a list of numbers (SOURce:DATA:DAC and
  // SEQuence:SEGMent:DATA:DAC alike); nothing after queueing the error.
  std::optional<WordBuffer> SampleWords(const scpi::Unit& u, size_t first);
  // A block's bytes hold whole 16-bit words; false after queueing the error.
  bool WholeWords(std::string_view bytes);
  // Commands that reach the card: refused under another's lock or without a card.
  bool ChangesCard() { return MayChange() && CardReady(); }
  // A check of the card's rules, its refusal queued as the session's own
  // jobs would report it (core_errors.h; `refused` as Caught takes it).
  bool Holds(const std::function<void()>& check, int refused = scpi::kDataOutOfRange);

  Instrument& instrument_;
  const uint64_t id_;
  const std::string peer_;

  scpi::Framer framer_;
  std::deque<scpi::Message> messages_;
  // The message running; shared with the jobs that use its blocks in place.
  std::shared_ptr<const scpi::Message> message_;
  scpi::Parsed parsed_;
  size_t next_unit_ = 0;
  std::vector<scpi::Node> path_;
  std::string response_;
  size_t responses_ = 0;
  bool command_error_ = false;  // the rest of the message is skipped
  bool asked_ = false;          // the message holds a query: it gets a response
  const char* unanswered_ = nullptr;  // the running job's query answer when it gives none
  int inner_suffix_ = -1;       // the header's second numeric suffix (SEGMent<n>:MARKer<k>)
  bool busy_ = false;
  std::string output_;
  std::vector<size_t> output_ends_;

  std::deque<scpi::Error> errors_;
  uint8_t esr_ = 0, ese_ = 0, sre_ = 0;
  int32_t slot_ = 1;
  // INSTrument:COUPle: the cards OUTPut, TRIGger, FREQuency and SEQuence
  // act on together; empty when uncoupled (they act on slot_).
  std::vector<int32_t> coupled_;
  // The sequence this connection builds (SEQuence:DATA, SEQuence:SEGMent);
  // its own until loaded. Shared with its load job, which runs while the
  // connection waits.
  std::shared_ptr<core::Sequence> sequence_;
};

}  // namespace kv6420::server

#endif
