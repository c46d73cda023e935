// Simulated cards for driver tests: configured through kv6420_sim.h, with the
// bus trace recorded in memory so a test can check what reached the card.
#ifndef KV6420_TESTS_SIM_FIXTURE_H
#define KV6420_TESTS_SIM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv6420.h"
#include "kv6420_sim.h"

struct CtrlWrite {
  int card;
  int reg;
  uint16_t value;
  bool operator==(const CtrlWrite&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const CtrlWrite& w) {
  char text[48];
  std::snprintf(text, sizeof text, "card %d CTRL%d=0x%04X", w.card, w.reg, w.value);
  return os << text;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(""); }

  void Configure(const std::string& settings) {
    ASSERT_EQ(kv6420_sim_configure(settings.c_str()), 0) << kv6420_sim_error();
    kv6420_sim_record(1);
  }

  // The accesses recorded since the last call.
  static std::vector<kv6420_sim_access> Take() {
    std::vector<kv6420_sim_access> out(kv6420_sim_trace_size());
    for (size_t i = 0; i < out.size(); ++i) kv6420_sim_trace_at(i, &out[i]);
    kv6420_sim_trace_clear();
    return out;
  }

  static bool Is(const kv6420_sim_access& a, const char* op, int space) {
    return std::string(a.op) == op && a.space == space;
  }

  // Control-register writes since the last Take().
  static std::vector<CtrlWrite> CtrlWrites() {
    std::vector<CtrlWrite> out;
    for (const auto& a : Take())
      if (Is(a, "W16", 3)) out.push_back({a.card, static_cast<int>(a.offset / 2), static_cast<uint16_t>(a.value)});
    return out;
  }

  // Memory words written since the last Take(), as (word, value).
  static std::vector<std::pair<uint32_t, uint16_t>> MemoryWrites() {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (const auto& a : Take())
      if (Is(a, "W16", 2)) out.emplace_back(a.offset / 2, static_cast<uint16_t>(a.value));
    return out;
  }

  static std::vector<CtrlWrite> Ctrl0(int card, std::initializer_list<uint16_t> values) {
    std::vector<CtrlWrite> out;
    for (uint16_t v : values) out.push_back({card, 0, v});
    return out;
  }

  // Opens slots 1..n and forgets the opening accesses.
  static void OpenSlots(int n) {
    for (int s = 1; s <= n; ++s) ASSERT_EQ(kv6420_Open(s), 0);
    kv6420_sim_trace_clear();
  }
};

#endif
