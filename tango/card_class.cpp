// Class KV6420Card as Tango sees it: its attributes, commands and devices.
#include <algorithm>
#include <cstdint>
#include <functional>

#include "core/card_rules.h"
#include "tango/card_device.h"

namespace kv6420::tango {

// Null until the first init(), which tests it so that later calls return the object already made.
KV6420CardClass* KV6420CardClass::instance_ = nullptr;

namespace rules = core::rules;

namespace {

using Reader = void (KV6420Card::*)(Tango::Attribute&);
using Writer = void (KV6420Card::*)(Tango::WAttribute&);

// A scalar attribute that forwards reads and writes to member functions of the device. Without a
// writer it is declared READ, and Tango refuses a client's write before write() could call through
// the null pointer.
class ScalarAttr : public Tango::Attr {
 public:
  ScalarAttr(const char* name, long type, Reader r, Writer w = nullptr)
      : Attr(name, type, w ? Tango::READ_WRITE : Tango::READ), r_(r), w_(w) {}
  // The cast is unchecked. It holds because device_factory() puts nothing but KV6420Card objects
  // in this class.
  void read(Tango::DeviceImpl* d, Tango::Attribute& a) override { (static_cast<KV6420Card*>(d)->*r_)(a); }
  void write(Tango::DeviceImpl* d, Tango::WAttribute& a) override { (static_cast<KV6420Card*>(d)->*w_)(a); }

 private:
  Reader r_;
  Writer w_;
};

// The same forwarding for a one-dimensional array. `max` is the largest length Tango accepts in
// either direction: 4 for Attenuation, so a reader must not set more values than were declared
// here.
class SpectrumAttr : public Tango::SpectrumAttr {
 public:
  SpectrumAttr(const char* name, long type, long max, Reader r, Writer w = nullptr)
      : Tango::SpectrumAttr(name, type, w ? Tango::READ_WRITE : Tango::READ, max), r_(r), w_(w) {}
  void read(Tango::DeviceImpl* d, Tango::Attribute& a) override { (static_cast<KV6420Card*>(d)->*r_)(a); }
  void write(Tango::DeviceImpl* d, Tango::WAttribute& a) override { (static_cast<KV6420Card*>(d)->*w_)(a); }

 private:
  Reader r_;
  Writer w_;
};

// A command as a function of the device and its argument.
class Cmd : public Tango::Command {
 public:
  using Body = std::function<CORBA::Any*(KV6420Card&, const CORBA::Any&, Cmd&)>;
  Cmd(const char* name, Tango::CmdArgType in, Tango::CmdArgType out, const char* in_desc, const char* out_desc, Body body)
      : Command(name, in, out, in_desc, out_desc, Tango::OPERATOR), body_(std::move(body)) {}
  // The body also receives the command itself, because extract() and insert() are members of
  // Tango::Command. The Any it returns belongs to the caller, and whatever it throws goes back to
  // the client as the command's error.
  CORBA::Any* execute(Tango::DeviceImpl* d, const CORBA::Any& in) override {
    return body_(*static_cast<KV6420Card*>(d), in, *this);
  }

 private:
  Body body_;
};

// The lambda keeps the member pointer and calls it on the device the command came for. The empty
// Any is the DEV_VOID answer; it is made after the call, so nothing is left allocated when the
// call throws.
Cmd* VoidCommand(const char* name, void (KV6420Card::*f)()) {
  return new Cmd(name, Tango::DEV_VOID, Tango::DEV_VOID, "", "", [f](KV6420Card& d, const CORBA::Any&, Cmd&) {
    (d.*f)();
    return new CORBA::Any();
  });
}

Cmd* StringCommand(const char* name, const char* in_desc, void (KV6420Card::*f)(const std::string&)) {
  return new Cmd(name, Tango::DEV_STRING, Tango::DEV_VOID, in_desc, "", [f](KV6420Card& d, const CORBA::Any& in, Cmd& c) {
    Tango::DevString text = nullptr;
    // The extracted pointer still belongs to the incoming Any. The method gets a std::string built
    // from it, and a null becomes "", since a std::string must not be built from a null pointer.
    c.extract(in, text);
    (d.*f)(text ? text : "");
    return new CORBA::Any();
  });
}

// `min`, `max`: the limits Tango refuses a written value outside of, and
// that clients show.
void Describe(Tango::Attr* a, const char* description, const char* unit = nullptr, int64_t min = 0, int64_t max = -1) {
  Tango::UserDefaultAttrProp p;
  p.set_description(description);
  if (unit) p.set_unit(unit);
  // The defaults 0 and -1 form an empty range that stands for no limits. A range of one value,
  // such as 0 to 0, would still be set.
  if (min <= max) {
    p.set_min_value(std::to_string(min).c_str());
    p.set_max_value(std::to_string(max).c_str());
  }
  // These are class-wide defaults: a property that the Tango database holds for a device takes
  // precedence.
  a->set_default_properties(p);
}

}  // namespace

KV6420CardClass::KV6420CardClass(std::string& name) : DeviceClass(name) {}

// The first call's name is the one the class keeps; on later calls the argument is ignored.
KV6420CardClass* KV6420CardClass::init(const char* name) {
  if (instance_ == nullptr) {
    std::string s(name);
    instance_ = new KV6420CardClass(s);
  }
  return instance_;
}

// Makes the attribute objects and hands them to Tango through `list`. The value type named here
// must match the type of the member its reader passes to set_value().
void KV6420CardClass::attribute_factory(std::vector<Tango::Attr*>& list) {
  auto* clock = new ScalarAttr("Clock", Tango::DEV_LONG64, &KV6420Card::read_Clock, &KV6420Card::write_Clock);
  // Takes the minimum over the whole table, so the limit doesn't depend on the table's order. The
  // table must not be empty, as front() needs an entry.
  int64_t slowest = rules::Clocks().front().value;
  for (const rules::Named& c : rules::Clocks()) slowest = std::min(slowest, c.value);
  // SetClock takes a 32-bit value: up to its top for the external clock input.
  Describe(clock, ("Sample clock in Hz: " + rules::ClockHelp()).c_str(), "Hz", slowest, UINT32_MAX);
  auto* trigger = new ScalarAttr("TriggerMode", Tango::DEV_ENUM, &KV6420Card::read_TriggerMode, &KV6420Card::write_TriggerMode);
  {
    // Filled in by hand rather than through Describe(), because the labels have to be in the same
    // property object. A label's place is its value: 0 is free-running and 1 external, as
    // read_TriggerMode() and write_TriggerMode() use them.
    Tango::UserDefaultAttrProp p;
    p.set_description("How Run starts the output: free-running, or on the external trigger input");
    std::vector<std::string> labels{"free-running", "external"};
    p.set_enum_labels(labels);
    trigger->set_default_properties(p);
  }
  for (Tango::Attr* a : {static_cast<Tango::Attr*>(clock), static_cast<Tango::Attr*>(trigger)}) {
    // Written back to the card when the server starts.
    a->set_memorized();
    // set_memorized() has the written value stored; this also has it passed to the write method at
    // startup. That happens after init_device(), so a stored clock replaces the first one of the
    // table, which init_device() sets.
    a->set_memorized_init(true);
  }
  // The limits bind written values alone, so a read can still return the -1 of a channel that was
  // not set.
  auto* atten = new SpectrumAttr("Attenuation", Tango::DEV_SHORT, 4, &KV6420Card::read_Attenuation, &KV6420Card::write_Attenuation);
  Describe(atten, "Attenuator levels 0..63 of channels 1 to 4; -1: not set since the server started", nullptr,
           rules::kAttenuatorLevel.min, rules::kAttenuatorLevel.max);
  auto* serial = new ScalarAttr("SerialNumber", Tango::DEV_LONG, &KV6420Card::read_SerialNumber);
  Describe(serial, "The board's serial number (EEPROM dword 74h)");
  auto* progress = new ScalarAttr("Progress", Tango::DEV_SHORT, &KV6420Card::read_Progress);
  Describe(progress, "Progress of the card's long work, 0..100", "%");
  auto* program = new ScalarAttr("Program", Tango::DEV_STRING, &KV6420Card::read_Program);
  Describe(program, "The card's program as JSON (kv6420ctl decode --json) from word 0 to the end of its chain: as the "
                    "last LoadSequence or UpdateSequence wrote it, or as DecodeMemory read it");
  auto* result = new ScalarAttr("Result", Tango::DEV_STRING, &KV6420Card::read_Result);
  Describe(result, "The outcome of the last long work as JSON (job, ok, and its figures or error)");
  // The second argument turns off Tango's own comparison with the change thresholds, so a push
  // reaches subscribers even when the value moved little or not at all.
  for (Tango::Attr* a : {static_cast<Tango::Attr*>(clock), static_cast<Tango::Attr*>(trigger),
                         static_cast<Tango::Attr*>(atten), static_cast<Tango::Attr*>(progress)})
    a->set_change_event(true, false);  // pushed by the code, not by polling
  auto* armed = new ScalarAttr("Armed", Tango::DEV_BOOLEAN, &KV6420Card::read_Armed);
  Describe(armed, "True while output runs on the external trigger: the card waits for it (Arm)");
  auto* problems = new SpectrumAttr("Problems", Tango::DEV_STRING, KV6420Card::kMaxProblems + 1, &KV6420Card::read_Problems);
  Describe(problems, "Every problem of the last sequence the device checked or read back, one an entry "
                     "(warnings begin with 'warning: '); empty when it had none");
  auto* read_back = new ScalarAttr("ReadBack", Tango::DEV_STRING, &KV6420Card::read_ReadBack);
  Describe(read_back, "The card's program as a sequence file (JSON, segments s1, s2, ...), from the last ReadSequence");
  list.insert(list.end(), {clock, trigger, atten, serial, progress, program, result, armed, problems, read_back});
}

// The commands fall into two shapes, no argument or one string, and ReadWords, which takes and
// returns arrays, is built by hand.
void KV6420CardClass::command_factory() {
  command_list.push_back(VoidCommand("Run", &KV6420Card::Run));
  command_list.push_back(VoidCommand("Arm", &KV6420Card::Arm));
  command_list.push_back(VoidCommand("Stop", &KV6420Card::Stop));
  command_list.push_back(VoidCommand("SoftTrigger", &KV6420Card::SoftTrigger));
  command_list.push_back(StringCommand("LoadSequence", "the sequence as JSON (format kv6420-sequence, version 1)", &KV6420Card::LoadSequence));
  command_list.push_back(StringCommand("UpdateSequence", "the sequence as JSON", &KV6420Card::UpdateSequence));
  command_list.push_back(StringCommand("VerifySequence", "the sequence as JSON", &KV6420Card::VerifySequence));
  command_list.push_back(StringCommand("CheckSequence", "the sequence as JSON: checked only, nothing written", &KV6420Card::CheckSequence));
  command_list.push_back(VoidCommand("ReadSequence", &KV6420Card::ReadSequence));
  command_list.push_back(VoidCommand("Clean", &KV6420Card::Clean));
  command_list.push_back(StringCommand("MemTest", "the test's name (empty: the first)", &KV6420Card::MemTest));
  command_list.push_back(VoidCommand("DecodeMemory", &KV6420Card::DecodeMemory));
  command_list.push_back(new Cmd("ReadWords", Tango::DEVVAR_LONGARRAY, Tango::DEVVAR_USHORTARRAY, "[first word, count]",
                                 "the words", [](KV6420Card& d, const CORBA::Any& in, Cmd& c) {
                                   // Points into the incoming Any, so it is valid for the length
                                   // of this call and is not freed here.
                                   const Tango::DevVarLongArray* range = nullptr;
                                   c.extract(in, range);
                                   // ReadWords() returns a new array; inserting it by pointer
                                   // hands its ownership to the Any.
                                   return c.insert(d.ReadWords(*range));
                                 }));
}

// The index goes along as the device's position, from which init_device() derives a default slot:
// the third name has i = 2 and so slot 3. The constructor opens the card, so a device has its
// state before clients can reach it.
void KV6420CardClass::device_factory(const Tango::DevVarStringArray* names) {
  // Marks where this call's devices begin, so that the export loop leaves alone those already in
  // the list.
  const size_t before = device_list.size();
  for (CORBA::ULong i = 0; i < names->length(); ++i)
    device_list.push_back(new KV6420Card(this, std::string((*names)[i]), static_cast<int>(i)));
  for (size_t i = before; i < device_list.size(); ++i) {
    Tango::DeviceImpl* dev = device_list[i];
    // With a real database the device is exported there. Without one, or with a file in its place,
    // the name is passed as the CORBA object's key, by which clients address the device directly.
    if (Tango::Util::_UseDb && !Tango::Util::_FileDb) export_device(dev);
    else export_device(dev, dev->get_name().c_str());
  }
}

}  // namespace kv6420::tango
