// The command tree: headers resolved against a table with short and long
// forms, optional nodes, numeric suffixes and the current path.
#include "server/scpi_parser.h"


#include <stdexcept>

#include "server/scpi_text.h"

namespace kv6420::scpi {

using namespace text;

// A single pass over each header cuts it into nodes. "SEGMent#:MARKer#" becomes SEGM/SEGMENT with
// suffix slot 0 and MARK/MARKER with slot 1. Entries keep the table's order, which Find relies on
// when it takes the first match.
CommandTree::CommandTree(const std::vector<CommandDef>& defs) {
  for (const CommandDef& def : defs) {
    Entry e{def, false, {}};
    std::string_view h = def.header;
    if (!h.empty() && h[0] == '*') {
      e.common = true;
      h.remove_prefix(1);
    }
    bool optional = false;
    int suffixes = 0;
    PatternNode node;
    // Closes the node being read. An empty one is dropped, so neighbours such as "]:" leave no
    // stray node, and the next node takes over the optional flag, so "[A:B]" makes both A and B
    // optional.
    auto finish = [&] {
      if (!node.long_form.empty()) {
        for (char c : node.long_form)
          if (!(c >= 'a' && c <= 'z')) node.short_form += c;
        // Only after the short form is taken: it is picked by letter case, which this line erases.
        for (char& c : node.long_form) c = Upper(c);
        e.nodes.push_back(node);
      }
      node = PatternNode{};
      node.optional = optional;
    };
    for (char c : h) {
      if (c == '[') {
        finish();
        optional = true;
        node.optional = true;
      } else if (c == ']') {
        finish();
        optional = false;
        node.optional = false;
      } else if (c == ':') {
        finish();
      } else if (c == '#') {
        // A header carries at most two numbered nodes (SEGMent#:MARKer#).
        if (suffixes == 2) throw std::logic_error(std::string("more than two '#' in ") + def.header);
        node.suffix = suffixes++;
      } else {
        node.long_form += c;
      }
    }
    finish();
    entries_.push_back(std::move(e));
  }
}

// Backtracking match: a node that fits by name is consumed first, and if the rest then fails, the
// suffixes are put back and an optional node is tried as left out.
bool CommandTree::MatchNodes(const std::vector<PatternNode>& pattern, size_t pi, const std::vector<Node>& nodes,
                             size_t ni, Suffixes* suffixes) {
  if (pi == pattern.size()) return ni == nodes.size();
  const PatternNode& pn = pattern[pi];
  if (ni < nodes.size()) {
    const Node& n = nodes[ni];
    const bool name = SameWord(n.name, pn.short_form) || SameWord(n.name, pn.long_form);
    // A number is accepted only where the pattern has '#'. A '#' node sent without one still
    // matches and leaves its slot at -1.
    if (name && (n.suffix < 0 || pn.suffix >= 0)) {
      const Suffixes before = *suffixes;
      if (pn.suffix >= 0 && n.suffix >= 0) (*suffixes)[static_cast<size_t>(pn.suffix)] = n.suffix;
      if (MatchNodes(pattern, pi + 1, nodes, ni + 1, suffixes)) return true;
      *suffixes = before;
    }
  }
  return pn.optional && MatchNodes(pattern, pi + 1, nodes, ni, suffixes);
}

// A relative header is tried below the current path first, then from the root. On failure
// next_path stays the path that came in.
CommandTree::Match CommandTree::Find(const Unit& unit, const std::vector<Node>& path) const {
  Match m;
  bool header_known = false;
  m.next_path = path;
  auto search = [&](const std::vector<Node>& nodes) {
    for (const Entry& e : entries_) {
      if (e.common != unit.common) continue;
      Suffixes suffixes = {-1, -1};
      if (e.common) {
        if (nodes.size() != 1 || !SameWord(nodes[0].name, e.nodes[0].long_form)) continue;
      } else if (!MatchNodes(e.nodes, 0, nodes, 0, &suffixes)) {
        continue;
      }
      header_known = true;
      // A name match in the wrong form does not end the search, so query and set may be separate
      // entries. It only changes the error's wording.
      if (unit.query ? !e.def.query : !e.def.set) continue;
      m.id = e.def.id;
      m.suffix = suffixes[0];
      m.inner_suffix = suffixes[1];
      // The next header starts beside this one: after SEQ:SEGM2:REP the path is SEQ:SEGM2. Common
      // commands leave the path alone.
      if (!e.common && !nodes.empty()) m.next_path.assign(nodes.begin(), nodes.end() - 1);
      return true;
    }
    return false;
  };
  if (!unit.common && !unit.absolute && !path.empty()) {
    std::vector<Node> full = path;
    full.insert(full.end(), unit.nodes.begin(), unit.nodes.end());
    if (search(full)) return m;
  }
  if (search(unit.nodes)) return m;
  m.error = {kUndefinedHeader, Printable(unit.header) +
                                   (header_known ? (unit.query ? " has no query form" : " is a query only") : "")};
  return m;
}

}  // namespace kv6420::scpi
