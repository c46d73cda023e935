// A sequence's problems: where each is and how it reads.
#include "core/sequence/model.h"

#include <algorithm>

#include "core/sequence/internal.h"

namespace kv6420::core {

using namespace internal;

// ---- problems

std::string Problem::Where() const {
  std::string w;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!w.empty()) w += ", ";
    w += part;
  };
  if (!file.empty()) add(line > 0 ? file + ":" + std::to_string(line) : file);
  if (!segment.empty()) add("segment " + Quoted(segment));
  add(field);
  return w.empty() ? std::string("sequence") : w;
}

std::string Problem::Text() const { return (error ? "" : "warning: ") + Where() + ": " + text; }

bool HasErrors(const std::vector<Problem>& problems) {
  return std::any_of(problems.begin(), problems.end(), [](const Problem& p) { return p.error; });
}

namespace {

std::string ErrorSummary(const std::vector<Problem>& problems) {
  if (problems.empty()) return "the sequence was refused";
  std::string s = problems.front().Text();
  if (problems.size() > 1)
    s += " (and " + std::to_string(problems.size() - 1) + " more problem" + (problems.size() == 2 ? "" : "s") + ")";
  return s;
}

}  // namespace

SequenceError::SequenceError(std::vector<Problem> problems)
    : std::runtime_error(ErrorSummary(problems)), problems_(std::move(problems)) {}

}  // namespace kv6420::core
