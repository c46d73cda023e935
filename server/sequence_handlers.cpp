// The SEQuence subsystem as a whole: a connection builds a sequence (whole,
// as the sequence file's JSON in SEQuence:DATA, or step by step with
// SEQuence:SEGMent<n>:..., segment_handlers.cpp), checks it, loads it to its
// card, updates it in place, verifies it, gives it back as a file, or reads
// the card's program back. Under INSTrument:COUPle all of that acts on the
// coupled cards as one group of 8 x N channels. The model, its check, its
// image, the update and the read-back are the core's (core/sequence.h);
// this file translates SCPI to them, and core_errors.h their problems to
// the error queue.
#include <memory>
#include <string>

#include "core/card_rules.h"
#include "core/sequence.h"
#include "server/core_errors.h"
#include "server/instrument.h"

namespace kv6420::server {
namespace {

using scpi::Error;
using scpi::ParamKind;
using scpi::Unit;

Reply JsonBlock(const QByteArray& json) {
  return Reply{scpi::Block(std::string_view(json.constData(), static_cast<size_t>(json.size()))), {}};
}

}  // namespace

namespace rules = core::rules;

bool Client::SequenceCardsReady() {
  // The group's cards are checked by the session's group calls, in the job.
  return !coupled_.empty() || CardReady();
}

core::Sequence& Client::Building() {
  if (!sequence_) sequence_ = std::make_shared<core::Sequence>();
  return *sequence_;
}

int Client::SequenceCards() const { return std::max(1, static_cast<int>(coupled_.size())); }

bool Client::SomethingToCompare(const Unit& u) {
  if (!Building().segments.empty()) return true;
  Fail(scpi::kSettingsConflict, std::string(u.header) +
                                    ": nothing to compare: this connection's sequence has no segment "
                                    "(SEQuence:DATA or SEQuence:SEGMent<n>:SAMPles makes one)");
  return false;
}

std::optional<Job> Client::SeqData(const Unit& u, int /*suffix*/) {
  Building();
  if (u.query) {
    // This connection's sequence as a file. Off the network thread: a
    // full-memory sequence's file is about 100 MB.
    if (!Count(u, 0, 0)) return std::nullopt;
    return Job([sequence = sequence_](core::Session&) { return JsonBlock(core::SequenceJson(*sequence)); });
  }
  if (!Count(u, 1, 1)) return std::nullopt;
  if (u.params[0].kind != ParamKind::kBlock && u.params[0].kind != ParamKind::kString) {
    Fail(scpi::kDataTypeError, "SEQuence:DATA: the sequence's JSON as a definite-length block");
    return std::nullopt;
  }
  // A block is read where it lies in its message, which outlives the parse.
  const std::string text = u.params[0].kind == ParamKind::kString ? scpi::StringValue(u.params[0]) : std::string();
  const std::string_view json = u.params[0].kind == ParamKind::kBlock ? u.params[0].text : std::string_view(text);
  core::FilePolicy policy;
  policy.mode = core::FilePolicy::Mode::kRefuse;
  std::string base;
  if (instrument_.config().files_dir) {
    policy.mode = core::FilePolicy::Mode::kWithin;
    policy.root = *instrument_.config().files_dir;
    base = policy.root;
  }
  std::vector<core::Problem> problems;
  core::Sequence parsed =
      core::ParseSequenceJson(QByteArray::fromRawData(json.data(), static_cast<qsizetype>(json.size())), base,
                              policy, &problems, "SEQuence:DATA");
  if (core::HasErrors(problems)) {
    // The connection's sequence stays as it was. Every problem, as a check
    // of the file gives them (the read's, then the rest of the check's).
    for (const core::Problem& p : core::CheckGroupSequence(parsed, SequenceCards()))
      if (p.error) Fail(ProblemError(p).code, p.Text());
    return std::nullopt;
  }
  *sequence_ = std::move(parsed);
  return std::nullopt;
}

// The card's program, read back, as a sequence file.
std::optional<Job> Client::SeqCardData(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0) || !SequenceCardsReady()) return std::nullopt;
  return Job([slot = slot_, group = coupled_](core::Session& s) {
    const core::SequenceReadBack back = group.empty() ? s.ReadSequence(slot) : s.ReadGroupSequence(group);
    return JsonBlock(core::SequenceJson(back.sequence));
  });
}

// "<errors>,<warnings>" and then every problem's text, as the load would
// refuse (or warn about) the sequence; nothing is written, nothing queued.
std::optional<Job> Client::SeqCheck(const Unit& u, int /*suffix*/) {
  Building();
  if (!Count(u, 0, 0)) return std::nullopt;
  return Job([sequence = sequence_, cards = SequenceCards()](core::Session&) {
    const std::vector<core::Problem> problems = core::CheckGroupSequence(*sequence, cards);
    int64_t errors = 0;
    std::string list;
    for (const core::Problem& p : problems) {
      errors += p.error ? 1 : 0;
      list += "," + scpi::Quoted(p.Text());
    }
    return Reply{std::to_string(errors) + "," + std::to_string(static_cast<int64_t>(problems.size()) - errors) + list,
                 {}};
  });
}

std::optional<Job> Client::SeqLoad(const Unit& u, int /*suffix*/) {
  Building();
  if (!Count(u, 0, 0) || !MayChange() || !SequenceCardsReady()) return std::nullopt;
  return Job([slot = slot_, group = coupled_, sequence = sequence_](core::Session& s) {
    // The load checks the whole sequence first (forward references too) and
    // sets the sequence's clock, and the session's record with it.
    if (group.empty()) s.LoadSequence(slot, *sequence);
    else s.LoadGroupSequence(group, *sequence);
    return Reply{};
  });
}

std::optional<Job> Client::SeqUpdate(const Unit& u, int /*suffix*/) {
  Building();
  if (!Count(u, 0, 0) || !MayChange() || !SequenceCardsReady()) return std::nullopt;
  return Job([slot = slot_, group = coupled_, sequence = sequence_](core::Session& s) {
    const core::SequenceUpdate up =
        group.empty() ? s.UpdateSequence(slot, *sequence) : s.UpdateGroupSequence(group, *sequence);
    if (!up.ok())
      return Failed(scpi::kHardwareError,
                    std::to_string(up.mismatches) + " updated words do not read back as written");
    return Reply{};
  });
}

// "<differing words>,<words compared>,<the first difference>".
std::optional<Job> Client::SeqVerify(const Unit& u, int /*suffix*/) {
  if (!Count(u, 0, 0) || !SomethingToCompare(u) || !SequenceCardsReady()) return std::nullopt;
  return Job([slot = slot_, group = coupled_, sequence = sequence_](core::Session& s) {
    const core::SequenceVerify v =
        group.empty() ? s.VerifySequence(slot, *sequence) : s.VerifyGroupSequence(group, *sequence);
    return Reply{std::to_string(v.differences) + "," + std::to_string(v.compared) + "," +
                     scpi::Quoted(v.first.empty() ? std::string() : v.first.front().text),
                 {}};
  });
}

std::optional<Job> Client::SeqDelete(const Unit& u, int /*suffix*/) {
  core::Sequence& seq = Building();
  if (Count(u, 0, 0)) seq = core::Sequence{};
  return std::nullopt;
}

std::optional<Job> Client::SeqCount(const Unit& u, int /*suffix*/) {
  const size_t count = Building().segments.size();
  if (LimitQuery(u, rules::kSegments)) return std::nullopt;
  if (Count(u, 0, 0)) Respond(std::to_string(count));
  return std::nullopt;
}

}  // namespace kv6420::server
