// The decoded program in words: the names of its kinds and its JSON form
// (with the play assumptions of sequence/play_model.h).
#include "core/decoder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kv6420::core {

// These strings are the "kind" values of the JSON stretches, so changing one breaks whoever
// matches on them. The "?" is reached only by a value that is none of the enumerators.
const char* KindName(StretchKind kind) {
  switch (kind) {
    case StretchKind::kLead: return "lead";
    case StretchKind::kData: return "data";
    case StretchKind::kTrailing: return "trailing";
  }
  return "?";
}

// Gives the stable "kind" of a JSON finding. A new FindingKind needs its own case, or its findings
// come out as "?".
const char* FindingName(FindingKind kind) {
  switch (kind) {
    case FindingKind::kNoProgram: return "no_program";
    case FindingKind::kCopiesDisagree: return "copies_disagree";
    case FindingKind::kPointsNowhere: return "points_nowhere";
    case FindingKind::kEndMissing: return "end_missing";
    case FindingKind::kNeverReturns: return "never_returns";
    case FindingKind::kNotPlayed: return "not_played";
    case FindingKind::kAbove4095: return "above_4095";
    case FindingKind::kTooManyEnds: return "too_many_ends";
  }
  return "?";
}

// ---- the JSON form

const char* EndCodeName(int code) {
  // The mask keeps the index within the four names whatever int comes in: 3 gives "11", and 7
  // would too.
  static const char* const names[4] = {"00", "01", "10", "11"};
  return names[code & 3];
}

namespace {

// The cast picks the qint64 constructor. Where int64_t is long rather than long long, passing it
// straight to QJsonValue would be ambiguous between its numeric overloads.
QJsonValue J(int64_t v) { return QJsonValue(static_cast<qint64>(v)); }
// A default QJsonValue is JSON null. The value argument is evaluated even when `present` is false,
// so callers must be able to compute it either way.
QJsonValue OrNull(bool present, qint64 v) { return present ? QJsonValue(v) : QJsonValue(); }

}  // namespace

QByteArray ProgramJson(const Program& p, bool indented) {
  QJsonArray stretches, segments, findings;
  for (const Stretch& s : p.stretches) {
    QJsonArray markers;
    // Holds only the rows the decoder kept; marker_rows below is the full count and may be larger.
    for (const RowMarkers& m : s.markers) markers.append(QJsonObject{{"row", J(m.row)}, {"first", m.first}, {"second", m.second}});
    stretches.append(QJsonObject{
        {"start", J(s.start)},
        {"end", J(s.end)},
        {"kind", KindName(s.kind)},
        {"segment", SegmentNumber(s.segment)},
        {"end_code", s.has_end ? QJsonValue(EndCodeName(s.fields.end_code)) : QJsonValue()},
        {"next_block", OrNull(s.has_end, s.fields.next_block)},
        {"loop_block", OrNull(s.has_end, s.fields.loop_block)},
        {"repeat", OrNull(s.has_end, s.fields.repeat)},
        {"copies_agree", s.has_end ? QJsonValue(s.fields.copies_agree) : QJsonValue()},
        {"markers", markers},
        {"marker_rows", J(s.marker_rows)},
        {"samples_per_channel", J(s.samples_per_channel())},
        {"reached", s.reached},
    });
  }
  // Play order, not address order, and only segments on the play path. The stretches of the others
  // still appear above, with "reached" false.
  for (int k : p.play_order) {
    const Segment& g = p.segments[static_cast<size_t>(k)];
    const Stretch* leave = g.leaving >= 0 ? &p.stretches[static_cast<size_t>(g.leaving)] : nullptr;
    // Guards the ternaries below: `leave` is null when no end leaves the segment, and OrNull would
    // not stop it from being dereferenced.
    const bool fields = leave != nullptr && leave->has_end;
    segments.append(QJsonObject{
        {"segment", SegmentNumber(g.index)},
        {"start", J(g.start)},
        {"data_start", J(g.data_start)},
        {"data_end", J(g.data_end)},
        {"end", J(g.end)},
        {"samples_per_channel", J(g.samples_per_channel())},
        {"triggered", g.triggered},
        {"repeat", OrNull(fields, fields ? leave->fields.repeat : 0)},
        {"next_block", OrNull(fields, fields ? leave->fields.next_block : 0)},
        {"next_segment", g.next_segment >= 0 ? QJsonValue(SegmentNumber(g.next_segment)) : QJsonValue()},
        {"lead_value", OrNull(g.lead >= 0, g.lead_value)},
        {"trailing_value", OrNull(g.has_trailing(), g.trail_value)},
    });
  }
  for (const Finding& f : p.findings)
    findings.append(QJsonObject{{"kind", FindingName(f.kind)}, {"word", J(f.word)}, {"error", f.error},
                                {"text", QString::fromStdString(f.text)}});
  // A returns_to of -1 becomes null, while index 0 becomes segment 1. The "findings" array may be
  // shorter than findings_total, since the decoder keeps a limited number.
  const QJsonObject program{{"from", J(p.first)},
                     {"to", J(p.end)},
                     {"end_fields", J(p.command_rows)},
                     {"stretches", stretches},
                     {"segments", segments},
                     {"returns_to", p.returns_to >= 0 ? QJsonValue(SegmentNumber(p.returns_to)) : QJsonValue()},
                     {"findings", findings},
                     {"findings_total", J(p.findings_total)},
                     {"assumptions", kPlayAssumptions}};
  return QJsonDocument(program).toJson(indented ? QJsonDocument::Indented : QJsonDocument::Compact);
}

}  // namespace kv6420::core
