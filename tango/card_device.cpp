/*
 * Serves one card as a Tango device: handlers check their arguments and pass the card's work to a
 * worker thread that operates the session. Short work goes through OnCard(), which waits for the
 * answer and turns exceptions into Tango errors. Long work goes through StartLongWork(), which
 * returns at once with the state at MOVING; the outcome arrives later in Result and in the state.
 * Both paths refuse work until init_device() has opened the card. While a thread waits for the
 * worker it lets go of the device's monitor, so the state may have changed by the time it goes on.
 */
#include "tango/card_device.h"

#include <kv6420.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/decoder.h"
#include "tango/monitor_let_go.h"
#include "tango/result_json.h"

namespace kv6420::tango {

namespace rules = core::rules;

namespace {

const char* const kOrigin = "KV6420Card";

// Being noreturn lets the handlers in OnCard() end in a call to it, though that function has a
// value to return.
[[noreturn]] void Fail(const std::string& reason, const std::string& text, const char* origin = kOrigin) {
  Tango::Except::throw_exception(reason, text, origin);
}

// What an operator can do about a card that does not open.
std::string Remedy(int32_t status) {
  switch (status) {
    case KV6420_STATUS_NO_CARD:
    case KV6420_STATUS_SLOT_ABOVE_COUNT:
      return "check the Slot and DeviceId properties against lspci -d 10b5:9052 (kv6420ctl list), then Init";
    case KV6420_STATUS_NO_DRIVER:
      return "no PCI access: check /sys/bus/pci (or KV6420_PCI), then Init";
    default:
      return "close the program that holds the card, or give the server's user the kv6420 group (udev rule), then Init";
  }
}

}  // namespace

// ---- life cycle

KV6420Card::KV6420Card(Tango::DeviceClass* cl, const std::string& name, int position)
    : TANGO_BASE_CLASS(cl, name.c_str()), position_(position) {
  // Tango's Init command runs the same function again, after delete_device(). A virtual call from
  // a constructor reaches this class's own version, which is the one wanted.
  init_device();
}

// Needed here because the base class's destructor can no longer reach this override.
KV6420Card::~KV6420Card() { delete_device(); }

// Failures end in FAULT instead of an exception, so the device stays reachable, its status tells
// the cause, and Init can try again. Fields are set anew because the object outlives an Init.
void KV6420Card::init_device() {
  closing_ = false;
  long_work_ = false;
  set_change_event("State", true, false);
  set_change_event("Status", true, false);
  // An empty JSON object, so that clients can parse both attributes before any work has run.
  program_ = result_ = "{}";
  progress_ = 0;

  // Properties; without a database the device's place in -dlist is its slot.
  Tango::DbData props;
  // The order matters: props[0] to props[2] below are read by position.
  for (const char* name : {"Slot", "DeviceId", "SequenceDirectory"}) props.emplace_back(name);
  if (Tango::Util::instance()->_UseDb) get_db_device()->get_property(props);
  // Positions count from 0 and slots from 1, so the first device gets slot 1 unless the property
  // says otherwise.
  Tango::DevLong slot = position_ + 1;
  std::string id_text, directory;
  if (!props[0].is_empty()) props[0] >> slot;
  if (!props[1].is_empty()) props[1] >> id_text;
  if (!props[2].is_empty()) props[2] >> directory;
  slot_ = slot;
  sequence_directory_ = directory;
  // Made before the checks below, so a device that ends in FAULT has a worker too. delete_device()
  // takes a worker as the sign that there is something to undo.
  worker_ = std::make_unique<core::CardWorker>(session_);
  // Both callbacks hold `this`, so the subscription must end before the device does;
  // delete_device() resets it.
  events_ = session_.Subscribe({[this](const core::SettingsChange& c) { OnSettings(c); },
                                [this](const core::JobEvent& e) { OnJob(e); }});

  if (!rules::kSlot.Holds(slot)) {
    SetState(Tango::FAULT, "Slot property is " + std::to_string(slot) + ": a PC holds cards in slots " +
                               rules::kSlot.Describe() + "; correct the property, then Init");
    return;
  }
  uint32_t id = rules::kDefaultCardId;
  if (!id_text.empty()) {
    try {
      id = core::HexToUInt32(QString::fromStdString(id_text));
    } catch (const std::exception& e) {
      SetState(Tango::FAULT, "DeviceId property: " + std::string(e.what()) + " (write it as 0xVVVVDDDD), then Init");
      return;
    }
  }
  // Brings the failure's text back with its status. The text is fetched inside the job, right
  // after the call that failed, before other session calls can replace it.
  struct Opened {
    int32_t status;
    std::string reason;
  };
  // The lambda bounds the time without the monitor: let_go ends with it, before the state is set
  // below.
  const Opened o = [&] {
    MonitorLetGo let_go(get_dev_monitor());
    return worker_->Call(slot_, "Init", [this, id] {
      session_.SetDeviceId(id);
      // Asked first so that missing PCI access is reported as such; other results are left for
      // Open() to judge.
      if (session_.CountCards() == KV6420_STATUS_NO_DRIVER)
        return Opened{KV6420_STATUS_NO_DRIVER, core::Session::LastFailure()};
      const int32_t r = session_.Open(slot_);
      if (r != KV6420_STATUS_OK) return Opened{r, core::Session::LastFailure()};
      // The card may still be putting out what ran when it was last closed. Stopping it and
      // setting a clock make the session's settings agree with the card.
      session_.Stop(slot_);
      session_.SetClock(slot_, rules::Clocks().front().value);
      session_.SerialNumber(slot_);  // kept in the card's settings
      return Opened{r, ""};
    });
  }();
  if (o.status != KV6420_STATUS_OK) {
    // "0x", eight digits and the closing zero take 11 of the 16 characters.
    char ids[16];
    std::snprintf(ids, sizeof ids, "0x%08X", id);
    SetState(Tango::FAULT, "cannot open the card in slot " + std::to_string(slot_) + " (id " + ids + "): " +
                               rules::StatusText(o.status) + (o.reason.empty() ? "" : " (" + o.reason + ")") +
                               ". Remedy: " + Remedy(o.status));
    return;
  }
  // Set last: until now RequireIdle() has refused commands, and delete_device() would not have
  // closed the card.
  open_ = true;
  IdleState();
}

void KV6420Card::delete_device() {
  // After an Init or an earlier call there may be no worker left; a second call then does nothing.
  if (!worker_) return;
  // A long job still running finishes without waiting for the monitor this
  // thread may hold.
  closing_ = true;
  // Closing leaves the output as it is; the next open stops it, so that the
  // device starts from a state it knows (the control registers cannot be read).
  {
    // Covers the worker's end as well as the close, since a job that finishes meanwhile may need
    // the monitor.
    MonitorLetGo let_go(get_dev_monitor());
    if (open_) worker_->Call(slot_, "Close", [this] { session_.Close(slot_); });
    worker_.reset();
  }
  // Comes after the worker is gone, so that its last job still finds the subscription in place.
  events_.Reset();
  open_ = false;
}

// ---- helpers

void KV6420Card::SetState(Tango::DevState state, const std::string& status) {
  // Compared before set_state() replaces the old value. State is pushed on a change alone, but
  // Status each time, because its text can differ under the same state, as with two failures in a
  // row that both give ALARM.
  const bool changed = state != get_state();
  set_state(state);
  set_status(status);
  if (changed) Push("State");
  Push("Status");
}

// Also ends the text of Failed(), because ALARM by itself doesn't tell whether the output still
// runs.
std::string KV6420Card::IdleText() {
  if (session_.Running(slot_))
    return std::string("output running") + (Card().external_trigger ? " on external trigger" : "") + ", card in slot " +
           std::to_string(slot_);
  return "card in slot " + std::to_string(slot_) + " open, output stopped";
}

void KV6420Card::IdleState() {
  // A short call that another client's long work overtook leaves it MOVING.
  if (long_work_) return;
  // This also clears an ALARM: a short command that succeeds brings the state back to ON or
  // RUNNING.
  SetState(session_.Running(slot_) ? Tango::RUNNING : Tango::ON, IdleText());
}

// ALARM doesn't block the device: RequireIdle() refuses a closed card and MOVING, so the next
// command is accepted and may clear it.
void KV6420Card::Failed(const std::string& what, const std::string& why) {
  SetState(Tango::ALARM, what + " failed: " + why + "; " + IdleText());
}

void KV6420Card::RequireIdle(const char* what) {
  // Quotes the status, which after a failed open holds the cause and the remedy.
  if (!open_) Fail("KV6420_CardNotOpen", std::string(what) + ": the card is not open: " + get_status());
  if (get_state() == Tango::MOVING)
    Fail("KV6420_Busy", std::string(what) + ": the card is busy: " + get_status() + "; try again when the state leaves MOVING");
}

template <typename F>
auto KV6420Card::OnCard(const char* what, F f) -> decltype(f()) {
  // Checked before the monitor is let go. Another client may start long work during the wait,
  // which IdleState() allows for.
  RequireIdle(what);
  MonitorLetGo let_go(get_dev_monitor());
  try {
    return worker_->Call(slot_, what, std::move(f));
  } catch (const rules::ArgumentError& e) {
    // The handlers go from the particular to the general: std::invalid_argument is a
    // std::exception, so the last handler placed first would report a bad argument as
    // KV6420_CardError.
    Fail("KV6420_BadArgument", std::string(what) + ": " + e.what());
  } catch (const core::NoCardError& e) {
    Fail("KV6420_NoCard", std::string(what) + ": " + e.what());
  } catch (const std::invalid_argument& e) {
    Fail("KV6420_BadArgument", std::string(what) + ": " + e.what());
  } catch (const Tango::DevFailed&) {
    // Already a Tango error, so it keeps its own reason and origin.
    throw;
  } catch (const std::exception& e) {
    Fail("KV6420_CardError", std::string(what) + ": " + e.what());
  }
}

// Returns once the job is queued, so an error inside the job can't reach the caller of the
// command. It shows as ALARM and as "ok": false in Result.
void KV6420Card::StartLongWork(const std::string& what, std::function<std::string(const core::Progress&)> job) {
  RequireIdle(what.c_str());
  progress_ = 0;
  Push("Progress");
  // Progress, state and flag are set before Submit(). Set afterwards, they could overwrite the
  // outcome of a job that had already finished and leave the device MOVING.
  SetState(Tango::MOVING, what + ": started");
  long_work_ = true;
  core::Job j;
  j.what = what;
  j.slot = slot_;
  // The string travels in a std::any; `done` casts it back, so the type here and in that cast must
  // stay the same.
  j.work = [job = std::move(job)](core::JobContext& context) { return std::any(job(context.progress())); };
  j.done = [this, what](core::JobResult r) {
    // r.ok() tells whether the job ran to its end, not what it found. A verify that finds
    // differences has "ok": false in its JSON, yet the state goes back to ON or RUNNING.
    const std::string outcome = r.ok() ? std::any_cast<std::string>(r.value)
                                       : Json({{"job", Quoted(what)}, {"ok", "false"}, {"error", Quoted(r.error_text)}});
    // Cleared first, because IdleState() below returns at once while it is set.
    long_work_ = false;
    WithMonitor([&] {
      // Stored before Progress is pushed, so a client that reads Result on seeing 100 gets this
      // job's outcome. Progress reaches 100 after a failure too: it means finished, not succeeded.
      result_ = outcome;
      progress_ = 100;
      Push("Progress");
      if (r.ok()) IdleState();
      else Failed(what, r.error_text);
    });
  };
  worker_->Submit(std::move(j));
}

// ---- attributes

void KV6420Card::read_Clock(Tango::Attribute& a) {
  // Kept in a member because set_value() stores the pointer and Tango reads the value after this
  // method has returned. The other readers do the same.
  clock_value_ = Card().clock;
  a.set_value(&clock_value_);
}

void KV6420Card::write_Clock(Tango::WAttribute& a) {
  Tango::DevLong64 hz = 0;
  a.get_write_value(hz);
  // A card clock, or a value above them for the external clock input.
  if (!rules::IsClockRequest(hz))
    Fail("KV6420_BadClock", "Clock: the card has no clock of " + std::to_string(hz) + " Hz; " + rules::ClockHelp());
  // The attribute's default maximum is UINT32_MAX, the largest value this cast keeps whole:
  // 4294967296 would become 0.
  OnCard("Clock", [this, hz] { session_.SetClock(slot_, static_cast<uint32_t>(hz)); });
}

void KV6420Card::read_TriggerMode(Tango::Attribute& a) {
  trigger_value_ = Card().external_trigger ? 1 : 0;
  a.set_value(&trigger_value_);
}

void KV6420Card::write_TriggerMode(Tango::WAttribute& a) {
  // Tango carries an enum as a short, the index of its label.
  Tango::DevShort mode = 0;
  a.get_write_value(mode);
  if (mode != 0 && mode != 1) Fail("KV6420_BadArgument", "TriggerMode " + std::to_string(mode) + ": 0 free-running, 1 external");
  // Output that runs goes on in the new mode.
  OnCard("TriggerMode", [this, mode] { session_.SetTriggerSource(slot_, mode == 1); });
  // Refreshes the status, whose text names the external trigger while output runs.
  IdleState();
}

void KV6420Card::read_Attenuation(Tango::Attribute& a) {
  // One copy of the settings, so that the four levels belong to the same moment.
  const core::CardSettings c = Card();
  std::copy(c.attenuator.begin(), c.attenuator.end(), attenuation_value_.begin());
  a.set_value(attenuation_value_.data(), 4);
}

void KV6420Card::write_Attenuation(Tango::WAttribute& a) {
  const Tango::DevShort* levels = nullptr;
  a.get_write_value(levels);
  const long n = a.get_write_value_length();
  if (n < 1 || n > 4) Fail("KV6420_BadArgument", "Attenuation: give levels for channels 1 to 4 (1 to 4 values), not " + std::to_string(n));
  for (long c = 0; c < n; ++c) {
    // All levels are checked before the first is written: a bad third value leaves channels 1 and
    // 2 as they were.
    if (!rules::kAttenuatorLevel.Holds(levels[c]))
      Fail("KV6420_BadArgument", "Attenuation channel " + std::to_string(c + 1) + ": " + std::to_string(levels[c]) +
                                     " is outside " + rules::kAttenuatorLevel.Describe());
  }
  // Copied because `levels` points into the attribute's own buffer, and the monitor that guards it
  // is let go while the worker runs.
  const std::vector<Tango::DevShort> wanted(levels, levels + n);
  OnCard("Attenuation", [this, wanted] {
    // The channel is given as a bit mask: c = 2 gives 4, channel 3. With two values written,
    // channels 3 and 4 keep their levels.
    for (size_t c = 0; c < wanted.size(); ++c) session_.SetAttenuation(slot_, 1u << c, wanted[c]);
  });
}

void KV6420Card::read_SerialNumber(Tango::Attribute& a) {
  // The number is read from the card once, when it opens, so without an open card there is none to
  // give.
  if (!open_) Fail("KV6420_CardNotOpen", "SerialNumber: the card is not open: " + get_status());
  serial_ = Card().serial;
  a.set_value(&serial_);
}

void KV6420Card::read_Progress(Tango::Attribute& a) { a.set_value(&progress_); }

void KV6420Card::read_Program(Tango::Attribute& a) {
  // Tango wants a pointer to the char pointer, so both members must outlive the call. The pointer
  // is taken anew at each read, as a new text may have moved the string's storage. Tango doesn't
  // free it, since set_value() isn't told to.
  program_ptr_ = const_cast<char*>(program_.c_str());
  a.set_value(&program_ptr_);
}

void KV6420Card::read_Result(Tango::Attribute& a) {
  result_ptr_ = const_cast<char*>(result_.c_str());
  a.set_value(&result_ptr_);
}

// ---- commands

void KV6420Card::Run() {
  // The trigger setting is read inside the job, next to its use, and not before the wait for the
  // worker.
  OnCard("Run", [this] { session_.Run(slot_, session_.Settings(slot_).external_trigger); });
  IdleState();
}

void KV6420Card::Arm() {
  // Takes the external trigger whatever TriggerMode says. With that mode set to external, Run()
  // makes the same call.
  OnCard("Arm", [this] { session_.Run(slot_, true); });
  IdleState();
}

void KV6420Card::read_Armed(Tango::Attribute& a) {
  armed_ = open_ && session_.Mode(slot_) == core::RunMode::kExternalTrigger;
  a.set_value(&armed_);
}

void KV6420Card::Stop() {
  // Goes through RequireIdle() like the rest, so it is refused while long work has the device
  // MOVING.
  OnCard("Stop", [this] { session_.Stop(slot_); });
  IdleState();
}

void KV6420Card::SoftTrigger() {
  // Leaves the state alone, so an ALARM stays after it.
  OnCard("SoftTrigger", [this] { session_.SoftTrigger(slot_); });
}

void KV6420Card::LoadSequence(const std::string& json) {
  // The text is captured by value, as the command has returned by the time the job runs. It is
  // also resolved there, so a faulty sequence is reported through Result and not as the command's
  // error.
  StartLongWork("LoadSequence", [this, json](const core::Progress& progress) {
    std::vector<std::string> warnings;
    const core::ResolvedSequence seq = Resolve(json, &warnings);
    const core::SequenceLoad load = session_.LoadSequence(slot_, seq, progress);
    // Not read back: VerifySequence compares the card when asked.
    ProgramOfChain(seq);
    return Json({{"job", Quoted("LoadSequence")}, {"ok", load.written == load.words ? "true" : "false"},
                 {"segments", std::to_string(seq.segments.size())}, {"words", std::to_string(load.words)},
                 {"warnings", JsonList(warnings)}});
  });
}

void KV6420Card::UpdateSequence(const std::string& json) {
  StartLongWork("UpdateSequence", [this, json](const core::Progress&) {
    std::vector<std::string> warnings;
    const core::ResolvedSequence seq = Resolve(json, &warnings);
    core::SequenceUpdate u;
    try {
      u = session_.UpdateSequence(slot_, seq);
    } catch (const core::SequenceError& e) {
      // Published before the rethrow, which then takes the usual way of a failed job to ALARM and
      // Result.
      PublishProblems(e.problems());  // where the card differs: a full load is needed
      throw;
    }
    // The update read back every word it wrote: when one differs, Program
    // shows the card.
    if (u.ok()) ProgramOfChain(seq);
    else SetProgram(core::Decode(session_.ReadImage(slot_, 0, seq.words())));
    return Json({{"job", Quoted("UpdateSequence")}, {"ok", u.ok() ? "true" : "false"},
                 {"segments", std::to_string(u.segments)}, {"words_written", std::to_string(u.words_written)},
                 {"mismatches", std::to_string(u.mismatches)}, {"warnings", JsonList(warnings)}});
  });
}

void KV6420Card::VerifySequence(const std::string& json) {
  StartLongWork("VerifySequence", [this, json](const core::Progress& progress) {
    std::vector<std::string> warnings;
    const core::ResolvedSequence seq = Resolve(json, &warnings);
    const core::SequenceVerify v = session_.VerifySequence(slot_, seq, progress);
    std::vector<std::string> first;
    // The texts are those of the differences the session kept; the full count is in v.differences.
    for (const core::SequenceDifference& d : v.first) first.push_back(d.text);
    return Json({{"job", Quoted("VerifySequence")}, {"ok", v.ok() ? "true" : "false"},
                 {"compared", std::to_string(v.compared)}, {"differences", std::to_string(v.differences)},
                 {"first", JsonList(first)}});
  });
}

void KV6420Card::MemTest(const std::string& name) {
  const std::string test = name.empty() ? std::string(rules::Tests().front().name) : name;
  // Tested before any work starts, so a wrong name fails the command itself and leaves state,
  // Progress and Result untouched.
  if (!rules::IsTest(test)) {
    std::string names;
    for (const rules::Named& t : rules::Tests()) names += (names.empty() ? "" : ", ") + std::string(t.name);
    Fail("KV6420_BadArgument", "MemTest: no test '" + test + "'; the card's tests are " + names);
  }
  StartLongWork(test == rules::kMemoryTest ? test : "MemTest " + test, [this, test](const core::Progress& progress) {
    const int64_t errors = session_.RunTest(slot_, test, 1, progress);
    return Json({{"job", Quoted("MemTest")}, {"test", Quoted(test)}, {"ok", errors == 0 ? "true" : "false"},
                 {"errors", std::to_string(errors)}});
  });
}

void KV6420Card::DecodeMemory() {
  StartLongWork("DecodeMemory", [this](const core::Progress& progress) {
    core::MemoryImage image = session_.ReadImage(slot_, 0, rules::MemoryWords(), progress);
    const core::Program p = core::Decode(image);
    // Program spans the chain, as after a load: from word 0 to the end of the
    // last segment the play path reaches. Without a chain, the whole memory.
    int64_t chain_end = 0;
    // The furthest end counts, not the last segment's: with reached segments whose data_end is
    // 3000 and 1000, chain_end is 3000 plus BlockWords(). Segments the play path doesn't reach are
    // left out.
    if (p.returns_to >= 0)
      for (const core::Segment& s : p.segments)
        if (s.reached) chain_end = std::max(chain_end, s.data_end + rules::BlockWords());
    if (chain_end > 0 && chain_end < image.end()) {
      // The image starts at word 0, so the chain's end is also the number of words to keep. The
      // shorter image is decoded again so that Program describes just that part.
      image.words.resize(static_cast<size_t>(chain_end));
      SetProgram(core::Decode(image));
    } else {
      SetProgram(p);
    }
    // These counts come from the first decode, of the whole memory, and can be higher than what
    // Program shows.
    return Json({{"job", Quoted("DecodeMemory")}, {"ok", "true"}, {"segments", std::to_string(p.segments.size())},
                 {"findings", std::to_string(p.findings_total)}});
  });
}

// Answered within the client's timeout even at the card's real pace: a
// bigger span is DecodeMemory's work.
constexpr int64_t kMaxReadWords = 65536;

Tango::DevVarUShortArray* KV6420Card::ReadWords(const Tango::DevVarLongArray& range) {
  if (range.length() != 2) Fail("KV6420_BadArgument", "ReadWords takes [first, count], not " + std::to_string(range.length()) + " numbers");
  // Widened from 32 to 64 bits, so adding first and count can't overflow near the top of the
  // 32-bit range.
  const int64_t first = range[0], count = range[1];
  if (count < 1 || count > kMaxReadWords)
    Fail("KV6420_BadArgument", "ReadWords: count " + std::to_string(count) + " is outside 1 to " + std::to_string(kMaxReadWords));
  const std::vector<uint16_t> words = OnCard("ReadWords", [this, first, count] {
    rules::CheckSpan(first, count);
    return session_.ReadWords(slot_, first, count);
  });
  // Ownership passes to the caller; the ReadWords command gives it to the Any it returns. The
  // length must be set before elements are assigned.
  auto* out = new Tango::DevVarUShortArray();
  out->length(static_cast<CORBA::ULong>(words.size()));
  for (size_t k = 0; k < words.size(); ++k) (*out)[static_cast<CORBA::ULong>(k)] = words[k];
  return out;
}

}  // namespace kv6420::tango
