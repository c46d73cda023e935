/*
 * Turns trigger times, given as text or as numbers, into a Triggers value, or throws
 * rules::ArgumentError naming the first bad time by its place, counted from 1. ParseTriggerTimes
 * only splits and converts; it passes its numbers to TriggersAt, which runs CheckTriggerTimes
 * before copying them, so sign and order are judged alike for both. Nothing is kept between calls.
 */
#include "core/sequence/triggers.h"

#include <charconv>
#include <string>

#include "core/card_rules.h"

namespace kv6420::core {

namespace {

constexpr const char* kRule = "trigger times";

std::string Nth(size_t i) { return "trigger time " + std::to_string(i + 1); }

}  // namespace

void CheckTriggerTimes(std::span<const int64_t> times) {
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i] < 0)
      throw rules::ArgumentError(kRule, Nth(i), std::to_string(times[i]) + " is negative: times are output samples, 0 or more");
    if (i > 0 && times[i] <= times[i - 1])
      throw rules::ArgumentError(kRule, Nth(i),
                                 std::to_string(times[i]) + (times[i] == times[i - 1] ? " is the same as " : " comes before ") +
                                     Nth(i - 1) + " (" + std::to_string(times[i - 1]) +
                                     "): give each time once, in rising order");
  }
}

Triggers TriggersAt(std::span<const int64_t> times) {
  CheckTriggerTimes(times);
  Triggers t;
  // Cleared even for an empty list: that is what sets "none" apart from empty text, which returns
  // a default Triggers.
  t.at_once = false;
  t.times.assign(times.begin(), times.end());
  return t;
}

Triggers ParseTriggerTimes(std::string_view text) {
  auto separator = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t first = 0;
  while (first < text.size() && separator(text[first])) ++first;
  if (first == text.size()) return {};
  if (text.substr(first) == "none") return TriggersAt({});
  std::vector<int64_t> times;
  for (size_t i = first; i < text.size();) {
    size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    const std::string_view item = text.substr(i, end - i);
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // The end test catches "12x", where conversion stops at x; `ec` catches numbers too large for
    // 64 bits. "-5" converts and is refused later as negative.
    if (ec != std::errc() || p != item.data() + item.size())
      throw rules::ArgumentError(kRule, Nth(times.size()),
                                 "'" + std::string(item) + "' is not a whole number of output samples");
    times.push_back(v);
    i = end;
    while (i < text.size() && separator(text[i])) ++i;
  }
  return TriggersAt(times);
}

}  // namespace kv6420::core
