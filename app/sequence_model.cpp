/*
 * Shows a sequence as a table and carries out the undoable edits on it. A typed cell changes
 * nothing at once: setData edits a copy of the segment and emits it, and the change arrives when a
 * command's redo calls one of the model's edit methods. Those that touch rows keep the segment
 * vector, the name lookup and Qt's notifications in step. Problems enter through SetProblems,
 * which maps them to cells, and data takes colour, mark and tooltip from that map. Row edits do
 * not shift the map, so marks follow moved rows only after the next SetProblems.
 */
#include "sequence_model.h"

#include <QBrush>
#include <QColor>
#include <QFileInfo>
#include <QFont>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <algorithm>
#include <cctype>

#include "core/card_rules.h"
#include "core/sequence/play_model.h"
#include "core/files.h"
#include "core/waveform.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

const QColor kBadCell(255, 205, 205);
const QColor kWarnCell(255, 240, 190);

QString Num(double v) { return QLocale(QLocale::English).toString(v, 'g', 6); }

// The column of a problem's place: its key, and its channel for a source.
int FieldColumn(const Problem& p) {
  // A source problem without a valid channel number lands in the first channel's column. A key
  // that has no column gives -1, which leaves the problem unplaced.
  const std::string& key = p.key;
  if (key == "name") return SequenceModel::kName;
  if (key == "samples") return SequenceModel::kSamples;
  if (key == "channels")
    return p.channel >= 1 && p.channel <= kSequenceChannels ? SequenceModel::ChannelColumn(p.channel)
                                                            : SequenceModel::kChannel1;
  if (key == "repeat") return SequenceModel::kRepeat;
  if (key == "trigger") return SequenceModel::kTrigger;
  if (key == "next") return SequenceModel::kNext;
  if (key == "lead") return SequenceModel::kLead;
  if (key == "trail") return SequenceModel::kTrail;
  if (key == "markers") return SequenceModel::kMarkers;
  return -1;
}

// Draws a white exclamation mark on a disc of the given colour: the line is its stroke, the point
// its dot.
QPixmap ProblemMark(const QColor& colour) {
  QPixmap mark(10, 10);
  mark.fill(Qt::transparent);
  QPainter p(&mark);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawEllipse(QRectF(1, 1, 8, 8));
  p.setPen(Qt::white);
  p.drawLine(QPointF(5, 2.5), QPointF(5, 5.5));
  p.drawPoint(QPointF(5, 7.2));
  return mark;
}

// Commas are dropped, so a number typed the way the table shows it, "32,768", reads as 32768. On
// failure *out keeps its value.
bool ToInt(const QVariant& value, int64_t* out) {
  bool ok = false;
  const qlonglong v = value.toString().trimmed().remove(QLatin1Char(',')).toLongLong(&ok);
  if (ok) *out = v;
  return ok;
}

}  // namespace

SequenceModel::SequenceModel(QObject* parent) : QAbstractTableModel(parent) {}

// The old problems go too, because their cells and indices belong to the sequence being replaced.
// Views reread everything after the reset, so no single cell needs a signal.
void SequenceModel::SetSequence(Sequence seq) {
  beginResetModel();
  seq_ = std::move(seq);
  problems_.clear();
  at_.clear();
  errors_ = 0;
  RebuildNames();
  endResetModel();
}

// Has to run after each change to the names or the order of rows, or CellOf would lead to the
// wrong row. Names A, B, A give A -> -1 and B -> 1.
void SequenceModel::RebuildNames() {
  first_row_.clear();
  for (size_t i = 0; i < seq_.segments.size(); ++i) {
    const auto [it, fresh] = first_row_.emplace(seq_.segments[i].name, static_cast<int>(i));
    if (!fresh) it->second = -1;  // two rows carry it: the name alone leads to neither
  }
}

std::optional<std::pair<int, int>> SequenceModel::CellOf(const Problem& p) const {
  const int column = FieldColumn(p);
  if (column < 0) return std::nullopt;
  // The segment's index is its row; its name only when one row carries it,
  // else a duplicate's problem would lead to the first row with the name.
  if (p.segment_index >= 0 && static_cast<size_t>(p.segment_index) < seq_.segments.size())
    return std::make_pair(p.segment_index, column);
  // Without a usable index and without a name, the problem belongs to no row.
  if (p.segment.empty()) return std::nullopt;
  const auto row = first_row_.find(p.segment);
  if (row == first_row_.end() || row->second < 0) return std::nullopt;
  return std::make_pair(row->second, column);
}

void SequenceModel::SetProblems(std::vector<Problem> problems) {
  // The cells that showed a problem and those that will, repainted.
  std::vector<std::pair<int, int>> touched;
  // Collected before at_ is cleared: a cell whose problem has gone needs a repaint as much as one
  // that gains a problem.
  for (const auto& [cell, list] : at_) touched.push_back(cell);
  problems_ = std::move(problems);
  at_.clear();
  errors_ = 0;
  for (size_t i = 0; i < problems_.size(); ++i) {
    const Problem& p = problems_[i];
    // Counted before the cell is looked up, so errors that no cell shows are in the total as well.
    if (p.error) ++errors_;
    const auto cell = CellOf(p);
    if (!cell) continue;
    // A channel's problem marks the summary of the channels as well.
    if (ColumnChannel(cell->second)) at_[{cell->first, kChannels}].push_back(i);
    // A name that two segments carry is wrong in both.
    if (cell->second == kName) {
      // Rows are matched by the name in the problem, not by the row CellOf found, which would mark
      // just one of the duplicates.
      for (size_t r = 0; r < seq_.segments.size(); ++r)
        if (seq_.segments[r].name == p.segment) at_[{static_cast<int>(r), kName}].push_back(i);
    } else {
      at_[*cell].push_back(i);
    }
  }
  for (const auto& [cell, list] : at_) touched.push_back(cell);
  for (const auto& [row, column] : touched) {
    // An old cell may lie below the end of the table if rows were removed since the last call.
    if (row >= rowCount()) continue;
    const QModelIndex i = index(row, column);
    emit dataChanged(i, i, {Qt::BackgroundRole, Qt::ToolTipRole});
  }
}

// The pointers lead into problems_ and hold only until SetProblems or SetSequence replaces it.
std::vector<const Problem*> SequenceModel::ProblemsAt(int row, int column) const {
  std::vector<const Problem*> out;
  const auto it = at_.find({row, column});
  if (it == at_.end()) return out;
  for (size_t i : it->second) out.push_back(&problems_[i]);
  // Callers take the first entry for the cell's colour, so a single error outranks the warnings
  // beside it. The stable sort keeps the given order within each group.
  std::stable_sort(out.begin(), out.end(), [](const Problem* a, const Problem* b) { return a->error > b->error; });
  return out;
}

// The row must exist. Changed cells are announced instead of a reset, so the view keeps its
// selection and scroll position.
void SequenceModel::ReplaceSegment(int row, SequenceSegment segment) {
  // Compared before the assignment below overwrites the old name; the lookup is rebuilt only when
  // it has to be, since that walks all segments.
  const bool renamed = seq_.segments[static_cast<size_t>(row)].name != segment.name;
  seq_.segments[static_cast<size_t>(row)] = std::move(segment);
  if (renamed) RebuildNames();
  emit dataChanged(index(row, 0), index(row, kColumns - 1));
  // Rows that follow by default show the new name.
  if (renamed) emit dataChanged(index(0, kNext), index(rowCount() - 1, kNext));
}

// The row may equal the row count, which appends.
void SequenceModel::InsertSegments(int row, std::vector<SequenceSegment> segments) {
  if (segments.empty()) return;
  // Qt takes the last new row, not the one after it: two segments at row 3 are rows 3 to 4. An
  // empty list would give a last row before the first, hence the return above.
  beginInsertRows({}, row, row + static_cast<int>(segments.size()) - 1);
  seq_.segments.insert(seq_.segments.begin() + row, std::make_move_iterator(segments.begin()),
                       std::make_move_iterator(segments.end()));
  RebuildNames();
  endInsertRows();
  // The row before the new ones may follow by default, and so may the last row, which wraps to the
  // first. The whole column is refreshed to cover both.
  emit dataChanged(index(0, kNext), index(rowCount() - 1, kNext));
}

// Hands the removed segments back so that the undo command can insert them again. The range must
// lie inside the table, with a count of at least 1.
std::vector<SequenceSegment> SequenceModel::RemoveSegments(int row, int count) {
  beginRemoveRows({}, row, row + count - 1);
  auto first = seq_.segments.begin() + row;
  // Moved out before the erase, which destroys what is left in those places.
  std::vector<SequenceSegment> removed(std::make_move_iterator(first), std::make_move_iterator(first + count));
  seq_.segments.erase(first, first + count);
  RebuildNames();
  endRemoveRows();
  // With no rows left there is no last cell to name.
  if (rowCount() > 0) emit dataChanged(index(0, kNext), index(rowCount() - 1, kNext));
  return removed;
}

// Here "to" is the row where the segment ends up. Moving row 1 to 3 in A B C D E passes 4 to Qt;
// the erase leaves A C D E and the insert at 3 gives A C D B E. Moving 3 to 1 passes 1 unchanged.
// As "to" is a final position, swapping the two arguments reverses the move.
void SequenceModel::MoveSegment(int from, int to) {
  if (from == to) return;
  // Qt's destination is the row before which the moved row lands.
  beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
  SequenceSegment s = std::move(seq_.segments[static_cast<size_t>(from)]);
  seq_.segments.erase(seq_.segments.begin() + from);
  seq_.segments.insert(seq_.segments.begin() + to, std::move(s));
  RebuildNames();
  endMoveRows();
  emit dataChanged(index(0, kNext), index(rowCount() - 1, kNext));
}

// An empty text stands for the mid source. ChannelsSummary skips such channels, and the tooltip in
// data writes 2047 for them.
QString SequenceModel::SourceSummary(const ChannelSource& s) {
  switch (s.kind) {
    case ChannelSource::Kind::kMid: return QString();
    case ChannelSource::Kind::kValues: return QStringLiteral("values (%1)").arg(s.values.size());
    case ChannelSource::Kind::kFile: {
      const QString name = QFileInfo(QPath(s.path)).fileName();
      // Channel 1 of a file goes without saying, so only a higher one is named.
      return s.file_channel > 1 ? QStringLiteral("%1 ch %2").arg(name).arg(s.file_channel) : name;
    }
    case ChannelSource::Kind::kShape: {
      const Shape& sh = s.shape;
      QString text = QString::fromLatin1(ShapeName(sh.kind));
      // These three kinds return early with the parameters that matter to them; the rest fall
      // through to cycles and amplitude.
      switch (sh.kind) {
        case ShapeKind::kDc: return text + QLatin1Char(' ') + Num(sh.offset);
        case ShapeKind::kNoise: return text + QStringLiteral(" seed %1").arg(sh.seed);
        case ShapeKind::kChirp: return text + QStringLiteral(" %1-%2").arg(Num(sh.start_cycles), Num(sh.end_cycles));
        default: break;
      }
      text += QStringLiteral(" x%1").arg(Num(sh.cycles));
      // An amplitude of 1 is left out: 4 cycles at 0.5 end in "x4 a0.5", at 1 just in "x4".
      if (sh.amplitude != 1) text += QStringLiteral(" a%1").arg(Num(sh.amplitude));
      return text;
    }
  }
  return QString();
}

// Channels count from 1 in the text and from 0 in the array.
QString SequenceModel::ChannelsSummary(const SequenceSegment& s) {
  QStringList parts;
  for (int c = 1; c <= kSequenceChannels; ++c) {
    const QString one = SourceSummary(s.channels[static_cast<size_t>(c - 1)]);
    if (!one.isEmpty()) parts << QStringLiteral("%1 %2").arg(c).arg(one);
  }
  return parts.join(QStringLiteral(" \u00b7 "));
}

QString SequenceModel::MarkersText(const std::vector<Marker>& markers) {
  QStringList parts;
  for (const Marker& m : markers) parts << QStringLiteral("%1:%2/%3").arg(m.sample).arg(m.first).arg(m.second);
  return parts.join(QStringLiteral(", "));
}

// Works line by line and reports the first item that does not read. On failure *values is empty,
// *why holds the message and *columns is already set; on success *why is not touched.
bool SequenceModel::ParseValues(const QString& text, std::vector<uint16_t>* values, QString* why, int* columns,
                                std::pair<int, int>* bad) {
  // Each line's first cell, with where it starts in the text.
  const QStringList lines = text.split(QLatin1Char('\n'));
  // The widest line decides for the whole text. One line with two tabs makes three columns, and
  // then each line gives only its first cell; with no tab at all a line is read whole and may hold
  // several values.
  int most = 1;
  for (const QString& line : lines) most = std::max<int>(most, static_cast<int>(line.count(QLatin1Char('\t'))) + 1);
  if (columns != nullptr) *columns = most;
  values->clear();
  int at = 0;
  // Here "at" is where line n starts in the text, counting one character for each line break. It
  // is advanced before n, because it needs the size of the line just read.
  for (int n = 0; n < lines.size(); at += static_cast<int>(lines[n].size()) + 1, ++n) {
    const QString cell = most > 1 ? lines[n].section(QLatin1Char('\t'), 0, 0) : lines[n];
    const std::string bytes = cell.toStdString();
    // Room for the most values the bytes can hold, one digit each with a separator between: "1 2
    // 3" has 5 bytes and gets 5 / 2 + 1 = 3 places. The extra one also keeps the buffer from being
    // empty for a blank line.
    std::vector<uint16_t> got(bytes.size() / 2 + 1);
    size_t stopped = 0;
    got.resize(ReadWaveformValues(bytes, got.data(), got.size(), &stopped));
    // Stopping short of the end means that the reader met something it could not take as a value.
    if (stopped < bytes.size()) {
      // The whole item that is not a number ("2x", not its "x"), as typed.
      size_t begin = stopped, end = stopped;
      while (begin > 0 && !std::isspace(static_cast<unsigned char>(bytes[begin - 1]))) --begin;
      while (end < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[end]))) ++end;
      // In "12 2x 7" the search widens to bytes 3 to 5, which gives "2x".
      const QString item = QString::fromStdString(bytes.substr(begin, end - begin));
      *why = QStringLiteral("Line %1: \"%2\" is not a sample value (a whole number, %3 to %4)")
                 .arg(n + 1)
                 .arg(item)
                 .arg(core::rules::kSampleValue.min)
                 .arg(core::rules::kSampleValue.max);
      if (bad != nullptr) {
        // The range counts QString characters but begin counts UTF-8 bytes, so the part before the
        // item is converted back to be measured. The two differ as soon as a character outside
        // ASCII comes first.
        const int from = at + static_cast<int>(QString::fromStdString(bytes.substr(0, begin)).size());
        *bad = {from, from + static_cast<int>(item.size())};
      }
      // Values from earlier good lines are dropped as well, so the caller gets no partial list.
      values->clear();
      return false;
    }
    values->insert(values->end(), got.begin(), got.end());
  }
  return true;
}

// A valid parent is a cell, and cells of a table have no children; Qt expects 0 there.
int SequenceModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(seq_.segments.size());
}

int SequenceModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant SequenceModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const SequenceSegment& s = segment(index.row());
  const int column = index.column();
  if (role == Qt::BackgroundRole || role == Qt::ToolTipRole) {
    const auto problems = ProblemsAt(index.row(), column);
    if (problems.empty()) {
      // These hints show only where there is no problem, since a problem's text takes over the
      // tooltip.
      if (role == Qt::ToolTipRole && ColumnChannel(column))
        return QStringLiteral("Channel %1: pick its source in the channel source editor").arg(ColumnChannel(column));
      if (role == Qt::ToolTipRole && column == kChannels) {
        QStringList lines;
        for (int c = 1; c <= kSequenceChannels; ++c) {
          const QString one = SourceSummary(s.channels[static_cast<size_t>(c - 1)]);
          lines << QStringLiteral("CH%1: %2").arg(c).arg(one.isEmpty() ? QStringLiteral("2047") : one);
        }
        return lines.join(QLatin1Char('\n'));
      }
      return {};
    }
    // ProblemsAt puts errors first, so the front entry settles the colour.
    if (role == Qt::BackgroundRole) return QBrush(problems.front()->error ? kBadCell : kWarnCell);
    QStringList lines;
    for (const Problem* p : problems) lines << QString::fromStdString(p->Text());
    return lines.join(QLatin1Char('\n'));
  }
  if (role == Qt::DecorationRole) {
    // A mark that stays visible when the cell is selected.
    const auto problems = ProblemsAt(index.row(), column);
    if (problems.empty()) return {};
    return problems.front()->error ? ProblemMark(QColor(210, 0, 0)) : ProblemMark(QColor(230, 150, 0));
  }
  if (role == Qt::CheckStateRole && column == kTrigger) return s.trigger ? Qt::Checked : Qt::Unchecked;
  if (role == Qt::ForegroundRole && column == kNext && s.next.empty()) return QBrush(Qt::gray);
  // Leaves the numeric columns and the trigger aligned right; names, markers and sources keep the
  // default.
  if (role == Qt::TextAlignmentRole && column != kName && column != kNext && column != kMarkers &&
      column != kChannels && !ColumnChannel(column))
    return int(Qt::AlignRight | Qt::AlignVCenter);
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  // An editor starts from the bare field, not from the display text with its grouping, arrow or
  // default.
  const bool edit = role == Qt::EditRole;
  switch (column) {
    case kName: return QString::fromStdString(s.name);
    case kSamples: return edit ? QVariant(static_cast<qlonglong>(s.samples)) : QLocale(QLocale::English).toString(static_cast<qlonglong>(s.samples));
    case kRepeat: {
      // A repeat outside its allowed range is shown as it stands, so the play model is asked only
      // about values the rule accepts.
      if (edit || !core::rules::kRepeat.Holds(s.repeat)) return static_cast<qlonglong>(s.repeat);
      // The field beside what it means, by the play model.
      const int64_t plays = PlaysForRepeat(s.repeat);
      return QStringLiteral("%1 \u2192 %2 play%3").arg(s.repeat).arg(plays).arg(plays == 1 ? "" : "s");
    }
    case kTrigger: return edit ? QVariant(s.trigger) : QVariant(s.trigger ? QStringLiteral("wait") : QString());
    case kNext: {
      // The edit role returns the empty field, so opening the editor does not turn the default
      // into a fixed name.
      if (!s.next.empty() || edit) return QString::fromStdString(s.next);
      // The default, shown as the segment it means.
      const int n = rowCount();
      // The last row wraps to the first: with 3 rows, row 2 shows the name of row 0. A single row
      // shows its own name.
      return n == 0 ? QString() : QString::fromStdString(seq_.segments[static_cast<size_t>((index.row() + 1) % n)].name);
    }
    case kLead: return static_cast<qlonglong>(s.lead);
    case kTrail: return static_cast<qlonglong>(s.trail);
    case kMarkers: return MarkersText(s.markers);
    case kChannels: return ChannelsSummary(s);
    default: break;
  }
  // The channel columns are a run of numbers, so they are found by range instead of by a case
  // each.
  if (const int c = ColumnChannel(column)) return SourceSummary(s.channels[static_cast<size_t>(c - 1)]);
  return {};
}

QVariant SequenceModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) {
    if (role == Qt::ToolTipRole && orientation == Qt::Horizontal) {
      switch (section) {
        // The limits in these tips come from the core rules' own descriptions, so they change with
        // the rules.
        case kSamples: return QStringLiteral("Samples per channel: %1").arg(QString::fromStdString(core::rules::kChainSamples.Describe()));
        case kRepeat: return QStringLiteral("The repeat field, and the plays it gives by the assumed play order");
        case kTrigger: return QString::fromUtf8(core::kTriggerMeaning);
        case kNext: return QStringLiteral("The segment that follows (grey: the following one by default)");
        case kLead: return QStringLiteral("Lead block value, %1").arg(QString::fromStdString(core::rules::kBlockValue.Describe()));
        case kTrail: return QStringLiteral("Trailing block value, %1").arg(QString::fromStdString(core::rules::kBlockValue.Describe()));
        case kMarkers: return QStringLiteral("sample:first/second; edited in the segment's Markers tab");
        default: break;
      }
    }
    return {};
  }
  // Rows are numbered from 1 for the reader, so row 0 has the heading 1.
  if (orientation == Qt::Vertical) return section + 1;
  switch (section) {
    case kName: return QStringLiteral("Name");
    case kSamples: return QStringLiteral("Samples");
    case kChannels: return QStringLiteral("Channels");
    case kRepeat: return QStringLiteral("Repeat");
    case kTrigger: return QStringLiteral("Trigger");
    case kNext: return QStringLiteral("Next");
    case kLead: return QStringLiteral("Lead");
    case kTrail: return QStringLiteral("Trail");
    case kMarkers: return QStringLiteral("Markers");
    default: break;
  }
  if (const int c = ColumnChannel(section)) return QStringLiteral("CH%1").arg(c);
  return {};
}

// The trigger cell is ticked, not typed into, so it gets the checkable flag in place of the
// editable one.
Qt::ItemFlags SequenceModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  if (!index.isValid()) return f;
  if (index.column() == kTrigger) return f | Qt::ItemIsUserCheckable;
  // Channel sources are picked in the channel source editor, markers in theirs.
  if (ColumnChannel(index.column()) || index.column() == kChannels || index.column() == kMarkers) return f;
  return f | Qt::ItemIsEditable;
}

// Returning true means that the request was sent, not that the table has changed. The segment is a
// copy, and the model takes it over only when a command calls ReplaceSegment.
bool SequenceModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.row() >= rowCount()) return false;
  SequenceSegment s = segment(index.row());
  const int column = index.column();
  // The column's heading opens the refusal message and goes out with the edit as its description.
  const QString header = headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
  // Tests only the form: text that is not a whole number is refused with a message, and the copy's
  // field stays as it was. A number out of range passes here and is left for the validator to
  // mark.
  auto number = [&](int64_t* field) {
    int64_t v = 0;
    if (!ToInt(value, &v)) {
      emit refused(QStringLiteral("%1: \"%2\" is not a whole number").arg(header, value.toString()));
      return false;
    }
    *field = v;
    return true;
  };
  if (column == kTrigger && role == Qt::CheckStateRole) {
    s.trigger = value.toInt() == Qt::Checked;
  } else if (role != Qt::EditRole) {
    return false;
  } else {
    switch (column) {
      case kName: s.name = value.toString().trimmed().toStdString(); break;
      case kSamples: if (!number(&s.samples)) return false; break;
      case kRepeat: if (!number(&s.repeat)) return false; break;
      case kLead: if (!number(&s.lead)) return false; break;
      case kTrail: if (!number(&s.trail)) return false; break;
      case kNext: s.next = value.toString().trimmed().toStdString(); break;
      case kTrigger: s.trigger = value.toBool(); break;
      // The channel, summary and marker columns end here, in line with flags, which does not make
      // them editable.
      default: return false;
    }
  }
  emit edited(index.row(), s, header);
  return true;
}

// ---- undoable edits

SegmentEdit::SegmentEdit(SequenceModel* model, int row, SequenceSegment after, const QString& what, int merge_key)
    : model_(model), row_(row), before_(model->segment(row)), after_(std::move(after)), merge_key_(merge_key) {
  // The constructor reads the row as it is now, so the command must be built before the change is
  // applied. The text uses the old name, which is how a rename can be recognised in the undo list.
  setText(QStringLiteral("%1 of %2").arg(what, QString::fromStdString(before_.name)));
}

// Whole segments are swapped by row number. That works because the undo stack replays commands in
// strict order, so the row holds the same segment each time.
void SegmentEdit::undo() { model_->ReplaceSegment(row_, before_); }
void SegmentEdit::redo() { model_->ReplaceSegment(row_, after_); }

// Qt offers only commands with an equal id other than -1, and here that means another SegmentEdit,
// so the cast holds. The first "before" is kept and the latest "after" taken: 64 to 128 and then
// 128 to 256 become one step, and undo returns to 64.
bool SegmentEdit::mergeWith(const QUndoCommand* other) {
  const auto* o = static_cast<const SegmentEdit*>(other);
  if (o->merge_key_ != merge_key_ || o->row_ != row_) return false;
  after_ = o->after_;
  return true;
}

SegmentsInsert::SegmentsInsert(SequenceModel* model, int row, std::vector<SequenceSegment> segments, const QString& what)
    : model_(model), row_(row), segments_(std::move(segments)) {
  setText(what);
}

// The returned segments can be dropped, because segments_ still has them for the next redo.
void SegmentsInsert::undo() { model_->RemoveSegments(row_, static_cast<int>(segments_.size())); }
// Passes a copy, since redo may run again after an undo.
void SegmentsInsert::redo() { model_->InsertSegments(row_, segments_); }

// The name has to be read now; once redo has run, the row holds another segment or none.
SegmentsRemove::SegmentsRemove(SequenceModel* model, int row, int count) : model_(model), row_(row), count_(count) {
  setText(count == 1 ? QStringLiteral("remove %1").arg(QString::fromStdString(model->segment(row).name))
                     : QStringLiteral("remove %1 segments").arg(count));
}

// Moves the segments out and leaves nothing usable behind, so a redo must come between two undos
// to refill removed_. The undo stack keeps that order.
void SegmentsRemove::undo() { model_->InsertSegments(row_, std::move(removed_)); }
void SegmentsRemove::redo() { removed_ = model_->RemoveSegments(row_, count_); }

SegmentMove::SegmentMove(SequenceModel* model, int from, int to) : model_(model), from_(from), to_(to) {
  setText(QStringLiteral("move %1").arg(QString::fromStdString(model->segment(from).name)));
}

// Both numbers are final positions, so going back is the same move with the ends exchanged.
void SegmentMove::undo() { model_->MoveSegment(to_, from_); }
void SegmentMove::redo() { model_->MoveSegment(from_, to_); }

ClockEdit::ClockEdit(SequenceModel* model, std::optional<int64_t> hz)
    : model_(model), before_(model->sequence().clock), after_(hz) {
  // The old clock is taken from the model at construction, so this command too must be built
  // before the new value is set. An absent value is kept as such, and undo can bring it back.
  setText(hz ? QStringLiteral("clock %1 Hz").arg(*hz) : QStringLiteral("clock of the card"));
}

}  // namespace kv6420::app
