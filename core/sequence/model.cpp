// A sequence's problems: where each is and how it reads.
#include "core/sequence/model.h"

#include <algorithm>

#include "core/sequence/internal.h"

namespace kv6420::core {

using namespace internal;

// ---- problems

namespace {

// An item of a channel source or a marker in the user's words.
std::string ItemWords(const std::string& key, const std::string& item) {
  // In a channel source, "channel" becomes "file channel", since the place already names the
  // sequence's own channel before it; other items pass through unchanged.
  if (key == "markers") {
    if (item == "first") return "first nibble";
    if (item == "second") return "second nibble";
  } else if (item == "channel") {
    return "file channel";
  }
  return item;
}

}  // namespace

// The index follows the item for a channel (a list inside the source) but precedes it for a marker
// (an item inside the list). With channel 0 or a negative element the last branch applies and no
// index is written.
std::string FieldPath(const std::string& key, int channel, const std::string& item, int64_t element) {
  std::string f = key;
  if (key == "channels" && channel > 0) {
    f += "." + std::to_string(channel);
    if (!item.empty()) f += "." + item;
    if (element >= 0) f += "[" + std::to_string(element) + "]";
  } else if (key == "markers" && element >= 0) {
    f += "[" + std::to_string(element) + "]";
    if (!item.empty()) f += "." + item;
  } else if (!item.empty()) {
    f += "." + item;
  }
  return f;
}

std::string Problem::Where() const {
  std::string w;
  // Skipping empty parts here lets callers pass an unset key or item without leaving a stray
  // separator.
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!w.empty()) w += ", ";
    w += part;
  };
  if (!file.empty()) add(line > 0 ? Printable(file) + ":" + std::to_string(line) : Printable(file));
  if (!segment.empty()) add("segment " + Quoted(segment));
  if (key == "channels" && channel > 0) {
    add("channel " + std::to_string(channel));
    if (item == "values" && element >= 0)
      add("sample " + std::to_string(element));
    else
      add(Printable(ItemWords(key, item)));
  } else if (key == "markers" && element >= 0) {
    // Markers are counted from 1 in words but from 0 in FieldPath: element 0 reads "marker 1" here
    // and "markers[0]" there. Samples keep their 0-based index in both.
    add("marker " + std::to_string(element + 1));
    add(Printable(ItemWords(key, item)));
  } else {
    add(Printable(key));
  }
  return w.empty() ? std::string("sequence") : w;
}

// Every part may hold a file's names: each is escaped, the text too.
std::string Problem::Text() const { return (error ? "" : "warning: ") + Where() + ": " + Printable(text); }

// Warnings alone, or an empty list, give false.
bool HasErrors(const std::vector<Problem>& problems) {
  return std::any_of(problems.begin(), problems.end(), [](const Problem& p) { return p.error; });
}

namespace {

std::string ErrorSummary(const std::vector<Problem>& problems) {
  if (problems.empty()) return "the sequence was refused";
  std::string s = problems.front().Text();
  // The front problem is already in the text, so three problems end in "(and 2 more problems)" and
  // two in "(and 1 more problem)".
  if (problems.size() > 1)
    s += " (and " + std::to_string(problems.size() - 1) + " more problem" + (problems.size() == 2 ? "" : "s") + ")";
  return s;
}

}  // namespace

// The base is initialized before the member, so the summary is built while `problems` still holds
// its contents; only then is it moved.
SequenceError::SequenceError(std::vector<Problem> problems)
    : std::runtime_error(ErrorSummary(problems)), problems_(std::move(problems)) {}

}  // namespace kv6420::core
