// kv6420ctl's frame: exit statuses, failures, number parsing, the command
// table's row type, a command's words and the card context its steps run
// on. The commands live in kv6420ctl.cpp and sequence_commands.cpp.
#ifndef KV6420_CTL_FRAME_H
#define KV6420_CTL_FRAME_H

#include <unistd.h>

#include <QByteArray>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/card_rules.h"
#include "core/conversion.h"
#include "core/files.h"
#include "core/listings.h"
#include "core/session.h"
#include "kv6420.h"

namespace kv6420::ctl {

using namespace kv6420::core;
namespace rules = kv6420::core::rules;

enum Exit : int {
  kOk = 0,
  kTestErrors = 1,    // memtest found mismatches
  kBadInput = 2,      // usage, bad numbers, a file that is refused
  kNoCard = 3,        // no card in the named slot
  kOpenFailed = 4,    // the card exists but cannot be opened (reason given)
  kVerifyFailed = 5,  // a write did not read back (EEPROM write, --verify), the card does
                      // not hold what a sequence command needs
  kInterrupted = 130,  // Ctrl-C stopped a sequence load between blocks
};

struct Failure {
  int code;
  std::string message;
};

[[noreturn]] inline void Fail(int code, const std::string& message) { throw Failure{code, message}; }

inline bool Interactive() { return isatty(STDERR_FILENO) != 0; }

inline Progress Shown(const char* what) {
  if (!Interactive()) return {};
  return [what](int64_t done, int64_t total) {
    // The line is cleared after: a memory test's run count follows the longer
    // access counts of its ticker.
    std::fprintf(stderr, "\r%s %lld/%lld\x1b[K", what, static_cast<long long>(done), static_cast<long long>(total));
    if (done == total) std::fprintf(stderr, "\n");
  };
}

// A whole number in [min, max], decimal or 0x-hexadecimal. Leading zeros are
// decimal: "010" is ten, never octal eight.
inline int64_t Number(const std::string& text, int64_t min, int64_t max, const char* what) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t first = hex ? 2 : 0;
  bool ok = text.size() > first;
  uint64_t v = 0;
  for (size_t i = first; ok && i < text.size(); ++i) {
    const char ch = text[i];
    int d = -1;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (hex && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (hex && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    ok = d >= 0;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    ok = ok && v <= static_cast<uint64_t>(max);
  }
  if (!ok || static_cast<int64_t>(v) < min)
    Fail(kBadInput, std::string(what) + " '" + text + "' is not a number from " + std::to_string(min) + " to " +
                        std::to_string(max) + " (decimal, or hexadecimal after 0x)");
  return static_cast<int64_t>(v);
}

// A number the card's rules then judge: refused with the rule's own reason
// (rules::ArgumentError, exit 2) like every other front end refuses it.
inline int64_t Ruled(const std::string& text, const rules::Range& rule) {
  const int64_t v = Number(text, INT64_MIN / 2, INT64_MAX / 2, std::string(rule.key).c_str());
  rule.Check(v);
  return v;
}

struct Option {
  const char* name;
  const char* value;  // the value's name, or nullptr for a flag
  std::string help;
};

class Args;
struct Context;
// A step checked and ready to run: every number parsed, every input file
// read and checked.
using Step = std::function<int(Context&)>;
// Checks one command's words and makes its step; touches no card.
using Prepare = Step (*)(const Args&);

// One command: its words, positional arguments, options and how its step
// is made. The usage text is made from this table.
struct Command {
  const char* name;  // one or two words ("eeprom save")
  const char* positionals;
  size_t min_pos, max_pos;
  std::vector<Option> options;
  std::string help;
  Prepare prepare;
  bool group = false;  // also acts on the cards of --cards
};

// One command's words: positionals and --options, checked against its table row.
class Args {
 public:
  // group_cards: the cards of --cards, 0 without it, kEveryCard for "all"
  // (counted when the steps run).
  static constexpr int kEveryCard = -1;
  Args(const Command& command, const std::vector<std::string>& words, int group_cards = 0)
      : command_(&command), group_cards_(group_cards) {
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.rfind("--", 0) != 0 || w.size() <= 2) {
        positional_.push_back(w);
        continue;
      }
      const std::string name = w.substr(2);
      if (name == "help") {
        help_ = true;
        continue;
      }
      const Option* option = nullptr;
      for (const Option& o : command.options)
        if (name == o.name) option = &o;
      if (option == nullptr) Fail(kBadInput, std::string(command.name) + ": unknown option " + w);
      if (option->value != nullptr) {
        if (i + 1 >= words.size()) Fail(kBadInput, std::string(command.name) + ": " + w + " needs a value");
        options_[name] = words[++i];
      } else {
        options_[name] = "";
      }
    }
    if (!help_ && (positional_.size() < command.min_pos || positional_.size() > command.max_pos))
      Fail(kBadInput, std::string(command.name) + ": wrong number of arguments (see kv6420ctl --help)");
  }
  bool Has(const char* option) const { return options_.count(option) != 0; }
  std::optional<std::string> Value(const char* option) const {
    auto it = options_.find(option);
    return it == options_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  const std::string& At(size_t i) const { return positional_[i]; }
  size_t Count() const { return positional_.size(); }
  bool help() const { return help_; }
  const Command& command() const { return *command_; }
  int group_cards() const { return group_cards_; }

 private:
  const Command* command_;
  int group_cards_ = 0;
  std::vector<std::string> positional_;
  std::map<std::string, std::string> options_;
  bool help_ = false;
};

// Where no card answers on real hardware, the way to try the program
// without one; on simulated cards the settings are the user's own.
inline std::string SimHint() {
  const char* backend = std::getenv("KV6420_PCI");
  if (backend != nullptr && std::string(backend) == "sim") return {};
  return "; to run on simulated cards: KV6420_PCI=sim KV6420_SIM=cards=2 kv6420ctl ...";
}

// Why the driver cannot be reached, once.
inline std::string NoDriver() {
  const std::string why = Session::LastFailure();
  return why.empty() ? rules::StatusText(KV6420_STATUS_NO_DRIVER) : why;
}

// The session and the card in the chosen slot (or the cards of --cards),
// opened on first use and closed at the end.
struct Context {
  Session session;
  int32_t slot_ = 1;
  uint32_t id = rules::kDefaultCardId;
  // --cards: the group's slots; empty for one card. kAllCards: every card
  // found, up to four.
  std::vector<int32_t> group_;
  bool all_cards = false;
  std::vector<int32_t> opened;

  ~Context() {
    for (int32_t s : opened) session.Close(s);
  }
  int32_t slot() {
    Open(slot_);
    return slot_;
  }
  bool grouped() const { return all_cards || !group_.empty(); }
  // The group's slots, every one open.
  const std::vector<int32_t>& cards() {
    if (all_cards && group_.empty()) {
      session.SetDeviceId(id);
      const int32_t found = session.CountCards();
      if (found == KV6420_STATUS_NO_DRIVER) Fail(kOpenFailed, NoDriver() + SimHint());
      for (int32_t s = 1; s <= std::min<int32_t>(found, static_cast<int32_t>(rules::kSlot.max)); ++s)
        group_.push_back(s);
      if (group_.empty())
        Fail(kNoCard, "no card with identifier " + Hex8(id).toStdString() + SimHint());
    }
    for (int32_t s : group_) Open(s);
    return group_;
  }

 private:
  void Open(int32_t slot) {
    if (std::find(opened.begin(), opened.end(), slot) != opened.end()) return;
    session.SetDeviceId(id);
    const int32_t r = session.Open(slot);
    switch (r) {
      case KV6420_STATUS_OK:
        opened.push_back(slot);
        for (const InterruptedEepromWrite& w : session.InterruptedEepromWrites(slot))
          std::fprintf(stderr, "kv6420ctl: warning: card %d: %s\n", slot, Printable(w.Text()).c_str());
        return;
      case KV6420_STATUS_NO_CARD:
      case KV6420_STATUS_SLOT_ABOVE_COUNT: {
        const int32_t found = session.CountCards();
        Fail(kNoCard, std::string(NoCardError(slot).what()) + " (" + std::to_string(found) + " found with identifier " +
                          Hex8(id).toStdString() + ")" + (found == 0 ? SimHint() : ""));
      }
      case KV6420_STATUS_NO_DRIVER: Fail(kOpenFailed, NoDriver() + SimHint());
      default: Fail(kOpenFailed, "card " + std::to_string(slot) + " cannot be opened: " + Session::LastFailure());
    }
  }
};

// "1,2,4": the cards of a group, as messages name them.
inline std::string CardList(const std::vector<int32_t>& cards) {
  std::string s;
  for (int32_t card : cards) s += (s.empty() ? "" : ",") + std::to_string(card);
  return s;
}

// --cards: "1,2,4", "1-4" or "all" (every card found, up to four).
inline void ParseCards(const std::string& text, Context& c) {
  if (text == "all") {
    c.all_cards = true;
    return;
  }
  std::vector<int32_t> cards;
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    const std::string part = text.substr(from, comma - from);
    const size_t dash = part.find('-');
    if (dash == std::string::npos) {
      cards.push_back(static_cast<int32_t>(Ruled(part, rules::kSlot)));
    } else {
      const int64_t first = Ruled(part.substr(0, dash), rules::kSlot), last = Ruled(part.substr(dash + 1), rules::kSlot);
      if (last < first) Fail(kBadInput, "--cards: " + part + " runs backwards");
      for (int64_t s = first; s <= last; ++s) cards.push_back(static_cast<int32_t>(s));
    }
    from = comma + 1;
  }
  rules::CheckGroupSlots(cards);
  c.group_ = std::move(cards);
}

inline QByteArray ReadInput(const std::string& path, qint64 max_bytes) {
  try {
    return ReadFileBytes(path, max_bytes);
  } catch (const FileError& e) {
    Fail(kBadInput, e.what());
  }
}

inline void Save(const std::string& path, const QByteArray& bytes) {
  try {
    SaveFile(path, bytes);
  } catch (const FileError& e) {
    Fail(kBadInput, e.what());
  }
}

}  // namespace kv6420::ctl

#endif
