// KV6420Card's sequence work besides the load itself: the check of a
// client's text on the worker, Problems, CheckSequence, the read-back as a
// sequence file and Clean.
#include <stdexcept>

#include "core/card_rules.h"
#include "core/decoder.h"
#include "core/segment_check.h"
#include "tango/card_device.h"
#include "tango/result_json.h"

namespace kv6420::tango {

namespace rules = core::rules;

namespace {

// Status and the error in Result name the first errors only.
constexpr size_t kErrorsShown = 20;

}  // namespace

core::ResolvedSequence KV6420Card::Resolve(const std::string& json, std::vector<std::string>* warnings) {
  core::FilePolicy files;
  files.mode = sequence_directory_.empty() ? core::FilePolicy::Mode::kRefuse : core::FilePolicy::Mode::kWithin;
  files.root = sequence_directory_;
  std::vector<core::Problem> problems;
  core::ResolvedSequence resolved;
  try {
    const core::Sequence seq =
        core::ParseSequenceJson(QByteArray::fromStdString(json), sequence_directory_, files, &problems, "sequence");
    problems = core::CheckSequence(seq, &resolved);
  } catch (const core::SequenceError& e) {
    problems = e.problems();
  } catch (const std::exception& e) {
    core::Problem p;
    p.text = e.what();
    problems = {p};
  }
  PublishProblems(problems);
  std::string shown;
  size_t errors = 0;
  bool file_refused = false;
  for (const core::Problem& p : problems) {
    if (!p.error) {
      warnings->push_back(p.Text());
      continue;
    }
    file_refused = file_refused || (files.mode == core::FilePolicy::Mode::kRefuse && p.key == "channels" && p.item == "file");
    if (errors++ < kErrorsShown) shown += (shown.empty() ? "" : "; ") + p.Text();
  }
  if (errors == 0) return resolved;
  if (errors > kErrorsShown) shown += "; and " + std::to_string(errors - kErrorsShown) + " more";
  if (file_refused) shown += " (file sources: set the device property SequenceDirectory to the folder they may come from)";
  throw std::runtime_error("the sequence has " + std::to_string(errors) + (errors == 1 ? " error" : " errors") +
                           ", nothing written (each in Problems): " + shown);
}

void KV6420Card::PublishProblems(const std::vector<core::Problem>& problems) {
  std::vector<std::string> texts;
  for (const core::Problem& p : problems) {
    if (texts.size() == static_cast<size_t>(kMaxProblems)) {
      texts.push_back("and " + std::to_string(problems.size() - texts.size()) + " more");
      break;
    }
    texts.push_back(p.Text());
  }
  WithMonitor([&] { problems_ = std::move(texts); });
}

void KV6420Card::ProgramOfChain(const core::ResolvedSequence& seq) { SetProgram(core::Decode(core::ComposeImage(seq))); }

void KV6420Card::SetProgram(core::Program program) {
  // Made here, on the worker, while the device is MOVING: a read of Program
  // is then a copy, inside a client's 3 s timeout even for a full memory
  // (its JSON takes about a second to make, more on a slower machine).
  std::string json = core::ProgramJson(program).toStdString();
  WithMonitor([&] { program_ = std::move(json); });
}

void KV6420Card::read_Problems(Tango::Attribute& a) {
  problem_ptrs_.clear();
  for (const std::string& p : problems_) problem_ptrs_.push_back(const_cast<char*>(p.c_str()));
  a.set_value(problem_ptrs_.data(), static_cast<long>(problem_ptrs_.size()));
}

void KV6420Card::read_ReadBack(Tango::Attribute& a) {
  read_back_ptr_ = const_cast<char*>(read_back_.c_str());
  a.set_value(&read_back_ptr_);
}

void KV6420Card::CheckSequence(const std::string& json) {
  StartLongWork("CheckSequence", [this, json](const core::Progress&) {
    std::vector<std::string> warnings;
    std::string refused;
    try {
      Resolve(json, &warnings);
    } catch (const std::runtime_error& e) {
      // Not a failure of the check: its answer.
      refused = e.what();
    }
    return Json({{"job", Quoted("CheckSequence")}, {"ok", refused.empty() ? "true" : "false"},
                 {"error", refused.empty() ? "null" : Quoted(refused)}, {"warnings", JsonList(warnings)}});
  });
}

void KV6420Card::ReadSequence() {
  StartLongWork("ReadSequence", [this](const core::Progress& progress) {
    WithMonitor([&] { read_back_.clear(); });
    core::SequenceReadBack back;
    try {
      back = session_.ReadSequence(slot_, -1, progress);
    } catch (const core::SequenceError& e) {
      PublishProblems(e.problems());
      throw;
    }
    PublishProblems(back.notes);  // what the rebuild left out or could not say
    const std::string file = core::SequenceJson(back.sequence).toStdString();
    WithMonitor([&] { read_back_ = file; });
    return Json({{"job", Quoted("ReadSequence")}, {"ok", core::HasErrors(back.notes) ? "false" : "true"},
                 {"segments", std::to_string(back.sequence.segments.size())}, {"words", std::to_string(back.words)},
                 {"notes", std::to_string(back.notes.size())}});
  });
}

void KV6420Card::Clean() {
  StartLongWork("Clean", [this](const core::Progress&) {
    session_.CleanSegmentArea(slot_);
    WithMonitor([&] { program_ = "{}"; });
    const int64_t end = core::SingleSegmentEnd(core::Target{slot_, 0, true, false}, rules::kCleanSamples);
    return Json({{"job", Quoted("Clean")}, {"ok", "true"}, {"words", std::to_string(end)}});
  });
}

}  // namespace kv6420::tango
