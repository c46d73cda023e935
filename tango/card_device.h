// The Tango device of one card (class KV6420Card): attributes and commands
// that translate to session calls on the core card worker, states, and
// change events pushed from the session's own events. Each device has its
// own session for its one card; the card's settings are read from it, never
// copied.
#ifndef KV6420_TANGO_CARD_DEVICE_H
#define KV6420_TANGO_CARD_DEVICE_H

#include <tango.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sequence.h"
#include "core/session.h"
#include "core/card_worker.h"

namespace kv6420::tango {

class KV6420Card : public TANGO_BASE_CLASS {
 public:
  KV6420Card(Tango::DeviceClass* cl, const std::string& name, int position);
  ~KV6420Card() override;
  void init_device() override;
  void delete_device() override;

  // Attributes.
  void read_Clock(Tango::Attribute& a);
  void write_Clock(Tango::WAttribute& a);
  void read_TriggerMode(Tango::Attribute& a);
  void write_TriggerMode(Tango::WAttribute& a);
  void read_Attenuation(Tango::Attribute& a);
  void write_Attenuation(Tango::WAttribute& a);
  void read_SerialNumber(Tango::Attribute& a);
  void read_Progress(Tango::Attribute& a);
  void read_Program(Tango::Attribute& a);
  void read_Result(Tango::Attribute& a);
  void read_Armed(Tango::Attribute& a);
  // Problems holds this many; a last entry counts the rest.
  static constexpr long kMaxProblems = 1000;
  void read_Problems(Tango::Attribute& a);
  void read_ReadBack(Tango::Attribute& a);

  // Commands.
  void Run();
  // Run on the external trigger; returns once the card waits for it. For
  // tango.Group: every card of a fleet armed by one group call, then Armed
  // read back from all of them.
  void Arm();
  void Stop();
  void SoftTrigger();
  void LoadSequence(const std::string& json);
  void UpdateSequence(const std::string& json);
  void VerifySequence(const std::string& json);
  // Check only: every problem into Problems, nothing written.
  void CheckSequence(const std::string& json);
  // The card's program read back as a sequence file, into ReadBack.
  void ReadSequence();
  // Clears the memory (a single segment's area, as kv6420ctl clean).
  void Clean();
  void MemTest(const std::string& test);
  void DecodeMemory();
  Tango::DevVarUShortArray* ReadWords(const Tango::DevVarLongArray& range);

 private:
  // The card is open and no long work runs: else DevFailed saying why not.
  void RequireIdle(const char* what);
  // Runs `f` on the worker and waits, with the device's monitor let go
  // meanwhile so that the worker can push the events the call causes; core
  // errors become DevFailed.
  template <typename F>
  auto OnCard(const char* what, F f) -> decltype(f());
  // Long work: MOVING now, `job` on the worker, then ON or RUNNING again and
  // the outcome in Result. `job` reports progress through the Progress it
  // gets; the session's events push Progress and Status meanwhile.
  void StartLongWork(const std::string& what, std::function<std::string(const core::Progress&)> job);
  // From the worker: the device's monitor held, as Tango wants for pushes
  // from threads of our own. Skipped while the device is being deleted.
  void WithMonitor(const std::function<void()>& f);
  // The session's events (any thread): pushed as Tango change events.
  void OnSettings(const core::SettingsChange& c);
  void OnJob(const core::JobEvent& e);
  // On the worker: a client's sequence text parsed and checked whole, every
  // problem into Problems; an error throws (the job fails, nothing written),
  // else the resolved form and the warnings. `file` sources only inside
  // SequenceDirectory.
  core::ResolvedSequence Resolve(const std::string& json, std::vector<std::string>* warnings);
  void PublishProblems(const std::vector<core::Problem>& problems);  // from the worker
  // Program from the words a load wrote, without reading them back.
  void ProgramOfChain(const core::ResolvedSequence& seq);
  // From the worker: Program's JSON, made there.
  void SetProgram(core::Program program);
  void SetState(Tango::DevState state, const std::string& status);
  void IdleState();  // ON or RUNNING, from the session's run state
  std::string IdleText();
  // Long work that failed: ALARM until the next state change; Status says why.
  void Failed(const std::string& what, const std::string& why);
  void Push(const char* attribute);
  core::CardSettings Card() const { return session_.Settings(slot_); }

  int position_;  // in the server's device list: the slot when the property is unset
  int32_t slot_ = 0;
  std::string sequence_directory_;
  bool open_ = false;
  core::Session session_;
  std::unique_ptr<core::CardWorker> worker_;
  core::Subscription events_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> long_work_{false};  // MOVING for long work on the worker

  // What reads and pushes hand to Tango, filled from the session each time.
  Tango::DevLong64 clock_value_ = 0;
  Tango::DevShort trigger_value_ = 0;
  std::array<Tango::DevShort, 4> attenuation_value_{};
  Tango::DevLong serial_ = 0;
  Tango::DevShort progress_ = 0;
  Tango::DevBoolean armed_ = false;
  std::string program_ = "{}", result_ = "{}", read_back_;
  Tango::DevString program_ptr_ = nullptr, result_ptr_ = nullptr, read_back_ptr_ = nullptr;
  std::vector<std::string> problems_;
  std::vector<Tango::DevString> problem_ptrs_;
};

class KV6420CardClass : public Tango::DeviceClass {
 public:
  static KV6420CardClass* init(const char* name);
  static KV6420CardClass* instance() { return instance_; }

 protected:
  explicit KV6420CardClass(std::string& name);
  void command_factory() override;
  void attribute_factory(std::vector<Tango::Attr*>& list) override;
  void device_factory(const Tango::DevVarStringArray* names) override;

 private:
  static KV6420CardClass* instance_;
};

}  // namespace kv6420::tango

#endif
