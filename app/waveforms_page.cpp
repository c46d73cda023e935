/*
 * Shows in one trace view either what the last download sent or what a card's memory holds, chosen
 * by two exclusive toggles. Downloads are kept as prepared_ (one waveform) or sent_ (a sequence)
 * and drawn by ShowPrepared. Card memory comes through ReadMemory, whose job reads and decodes an
 * image and, on success, puts it in memory_ for ShowProgram's table and ShowSegment's traces. A
 * sequence is composed on a separate thread and posted back under a build number, so that a late
 * result is dropped. When cardsChanged finds the downloaded data out of date, both download
 * records are let go.
 */
#include "waveforms_page.h"

#include <QApplication>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>

#include "core/card_rules.h"
#include "core/files.h"
#include "core/listings.h"
#include "core/segment_check.h"
#include "main_window.h"
#include "widgets.h"

namespace kv6420::app {
using namespace kv6420::core;
namespace {

// The locale is fixed to English so that 32768 reads "32,768" whatever the system's settings are.
QString Thousands(int64_t v) { return QLocale(QLocale::English).toString(static_cast<qint64>(v)); }

QPushButton* Button(const char* name, const QString& text) { return Named(new QPushButton(text), name); }

// The segment's index travels in the cell's UserRole, because table rows follow the play order and
// a row number does not tell the segment. The selection handler and ShowSegment both read it from
// there.
QTableWidgetItem* Cell(const QString& text, int segment, bool played) {
  auto* item = new QTableWidgetItem(text);
  item->setData(Qt::UserRole, segment);
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  if (!played) item->setForeground(Qt::gray);
  return item;
}

}  // namespace

WaveformsPage::WaveformsPage(TForm1* form, core::Session& session) : form_(form), session_(session) {
  setObjectName(QStringLiteral("Waveforms"));

  read_ = Button("Read_Memory_Button", QStringLiteral("Read Card Memory"));
  // Two exclusive toggles: what the traces show.
  show_prepared_ = Button("Show_Prepared_Button", QStringLiteral("Downloaded Waveform"));
  show_memory_ = Button("Show_Memory_Button", QStringLiteral("Card Memory"));
  // Auto-exclusive works among buttons with the same parent. Both toggles go into the same row of
  // this page, so checking one unchecks the other, which ShowPrepared and ShowSegment rely on.
  for (QPushButton* b : {show_prepared_, show_memory_}) {
    b->setCheckable(true);
    b->setAutoExclusive(true);
  }
  verify_make_ = Named(new QCheckBox(QStringLiteral("Check MAKE download")), "Verify_Make_CheckBox");
  verify_file_ = Named(new QCheckBox(QStringLiteral("Check file download")), "Verify_File_CheckBox");
  verify_make_->setToolTip(QStringLiteral("After MAKE, read the card's memory back and compare it with what was sent"));
  verify_file_->setToolTip(QStringLiteral("After a waveform file download, read the card's memory back and compare"));

  title_ = Named(new QLabel, "Wave_Title_Label");
  title_->setWordWrap(true);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  check_ = Named(new QLabel, "Check_Label");
  check_->setWordWrap(true);
  // The readout has a row of its own, two lines high, so that eight
  // channels, the markers and the block under the mouse all fit at 800 wide.
  readout_ = Named(new QLabel, "Readout_Label");
  readout_->setWordWrap(true);
  readout_->setMinimumWidth(10);
  // Ignored across, so that a long readout wraps in the width there is and does not widen the
  // page; the height is fixed, so the traces do not jump as the text changes.
  readout_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  readout_->setFixedHeight(2 * readout_->fontMetrics().lineSpacing() + 2);
  readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  assumptions_ = Named(new QLabel(QString::fromUtf8(kPlayAssumptionsInShort) + QStringLiteral(" (hover for more)")),
                       "Assumptions_Label");
  assumptions_->setWordWrap(true);
  assumptions_->setToolTip(QLatin1String(kPlayAssumptions));
  QFont small = assumptions_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  assumptions_->setFont(small);

  table_ = Named(new QTableWidget(0, 6), "Program_Table");
  // The order of these six headings is repeated by the cells ShowProgram fills in; a new column
  // has to be added in both places.
  table_->setHorizontalHeaderLabels({"Seg", "Start", "Samples", "Kind", "Rep", "Next"});
  table_->verticalHeader()->setVisible(false);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setFont(small);
  // Comes after setFont, since the row height is taken from the smaller font's metrics.
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 4);

  findings_ = Named(new QListWidget, "Findings_List");
  findings_->setWordWrap(true);
  findings_->setFont(small);

  view_ = new TraceView;

  // The decoded program, to the Sequence page's table for changing.
  edit_as_sequence_ = Button("Edit_As_Sequence_Button", QStringLiteral("Edit as sequence"));
  edit_as_sequence_->setToolTip(QStringLiteral("Open the card's program read here on the Sequence page"));
  // Stays off until a read has succeeded, as there is no decoded image to hand over before that.
  edit_as_sequence_->setEnabled(false);

  auto* top = new QHBoxLayout;
  top->addWidget(read_);
  top->addSpacing(8);
  top->addWidget(show_prepared_);
  top->addWidget(show_memory_);
  top->addStretch(1);
  top->addWidget(verify_make_);
  top->addWidget(verify_file_);

  auto* left = new QWidget;
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(0, 0, 0, 0);
  left_layout->setSpacing(2);
  left_layout->addWidget(assumptions_);
  left_layout->addWidget(table_, 3);
  left_layout->addWidget(edit_as_sequence_, 0, Qt::AlignRight);
  left_layout->addWidget(Named(new QLabel(QStringLiteral("Findings")), "Findings_Label"));
  left_layout->addWidget(findings_, 2);

  auto* right = new QWidget;
  auto* right_layout = new QVBoxLayout(right);
  right_layout->setContentsMargins(0, 0, 0, 0);
  right_layout->setSpacing(2);
  right_layout->addWidget(view_, 1);
  right_layout->addWidget(new TraceZoomBar(view_));
  right_layout->addWidget(readout_);

  auto* split = new QSplitter(Qt::Horizontal);
  split->addWidget(left);
  split->addWidget(right);
  // Extra width goes to the traces; the table side keeps its size when the window grows.
  split->setStretchFactor(0, 0);
  split->setStretchFactor(1, 1);
  split->setSizes({300, 480});

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(4);
  layout->addLayout(top);
  layout->addWidget(title_);
  layout->addWidget(check_);
  layout->addWidget(split, 1);

  form_->OnClick(read_, true, [this] { ReadCardMemory(); });
  form_->OnClick(edit_as_sequence_, false, [this] {
    if (memory_) form_->EditAsSequence(memory_->image, QStringLiteral("card %1's program").arg(memory_->slot));
  });
  form_->OnClick(show_prepared_, false, [this] { ShowPrepared(); });
  form_->OnClick(show_memory_, false, [this] {
    // The segment shown last, else the first one played.
    int k = shown_segment_;
    // With no memory read, or an empty play order, k stays -1 and ShowSegment puts a message in
    // place of traces.
    if (k < 0 && memory_ && !memory_->program.play_order.empty()) k = memory_->program.play_order.front();
    ShowSegment(k);
  });
  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] {
    const QList<QTableWidgetItem*> items = table_->selectedItems();
    // An emptied selection changes nothing. Every cell of a row carries the same segment index, so
    // the first one will do.
    if (!items.isEmpty()) form_->Handle(false, [this, k = items.first()->data(Qt::UserRole).toInt()] { ShowSegment(k); });
  });
  connect(findings_, &QListWidget::itemClicked, this, &WaveformsPage::FindingClicked);
  connect(view_, &TraceView::readout, readout_, &QLabel::setText);
  connect(form_, &TForm1::waveformDownloaded, this, [this] { form_->Handle(false, [this] { WaveformDownloaded(); }); });
  // A WAV or CSV download, set-up, fill, test or memory write has replaced
  // what the last download left: it is no longer shown as what the card got.
  connect(form_, &TForm1::sequenceDownloaded, this, [this](std::shared_ptr<const SentSequence> sent) {
    // sent is captured by reference, so this counts on Handle running the function before it
    // returns.
    form_->Handle(false, [this, &sent] { SequenceDownloaded(std::move(sent)); });
  });
  connect(form_, &TForm1::cardsChanged, this, [this] {
    // The two kinds are tested differently: a single waveform is out of date once the session no
    // longer has a record of it, a sequence once the write count of any of its cards differs from
    // the one kept in sent_writes_. One rewritten card is enough to drop the whole sequence.
    bool stale = prepared_ && !session_.LastDownload();
    for (size_t k = 0; sent_ && k < sent_->cards.size(); ++k)
      stale = stale || session_.MemoryWrites(sent_->cards[k]) != sent_writes_[k];
    if (!stale) return;
    prepared_.reset();
    sent_.reset();
    check_->clear();
    // While card memory is on show, the traces stay as they are; the emptied state appears when
    // the user goes back to the downloaded waveform.
    if (show_prepared_->isChecked()) ShowPrepared();
  });
}

void WaveformsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Makes up for a drawing that ShowSentSequence put off while the page was hidden.
  if (sent_view_due_ && show_prepared_->isChecked()) ShowPrepared();
}

// The sequence word for word as it went: each segment once, in memory order,
// with its lead and trailing blocks shaded and its name on its data.
void WaveformsPage::ShowSentSequence() {
  const SentSequence& sent = *sent_;
  // The selected card's share when it is one of them, else the first card's.
  size_t k = 0;
  for (size_t i = 0; i < sent.cards.size(); ++i)
    if (sent.cards[i] == form_->CardNum) k = i;
  // shares runs parallel to cards, so the same index picks the card and its part of the sequence.
  const ResolvedSequence& share = (*sent.shares)[k];
  QString title = QStringLiteral("Downloaded (sequence %1): %2 segments, %3 words to %4")
                      .arg(sent.name, Thousands(static_cast<int64_t>(share.segments.size())), Thousands(share.words()))
                      .arg(sent.cards.size() == 1 ? QStringLiteral("card %1").arg(sent.cards.front())
                                                  : QStringLiteral("%1 cards").arg(sent.cards.size()));
  // Channels are numbered on across the cards: with 8 a card, the second card has k 1 and
  // first_channel 8, and its lanes read CH9 to CH16.
  const int first_channel = static_cast<int>(k) * core::rules::kChannel.max;
  if (sent.cards.size() > 1)
    title += QStringLiteral(", card %1's share (channels %2 to %3)")
                 .arg(sent.cards[k])
                 .arg(first_channel + 1)
                 .arg(first_channel + core::rules::kChannel.max);
  title_->setText(title + QStringLiteral("; in memory order, each segment once"));
  // The title is already up to date; composing the image is put off until showEvent, so a hidden
  // page costs no build.
  if (!isVisible()) {
    sent_view_due_ = true;
    return;
  }
  sent_view_due_ = false;
  view_->Clear(QStringLiteral("Drawing what went to the card ..."));
  // The image composed, its lanes and markers taken out, on a thread of
  // its own; the newest build is shown when it is done.
  struct Built {
    std::vector<TraceLane> lanes;
    std::vector<uint8_t> markers;
    std::vector<TraceRegion> regions;
  };
  // Assigning to a std::thread that is still joinable ends the program, so the earlier build is
  // waited for first. Its result may still be queued, but the new number below makes it stale.
  if (builder_.joinable()) builder_.join();
  const uint64_t build = ++build_;
  QPointer<WaveformsPage> page(this);
  // The worker copies the page pointer without following it; widgets are touched in the queued
  // call below. Its own copy of the shared sent_ keeps the sequence alive if the page lets go of
  // it meanwhile.
  builder_ = std::thread([page, build, first_channel, sent = sent_, k] {
    const ResolvedSequence& share = (*sent->shares)[k];
    auto built = std::make_shared<Built>();
    const MemoryImage image = ComposeImage(share);
    auto lanes8 = AllChannelSamples(image, 0, image.end());
    for (int c = 0; c < core::rules::kChannel.max; ++c)
      built->lanes.push_back({QStringLiteral("CH%1").arg(first_channel + c + 1),
                              std::make_shared<const std::vector<uint16_t>>(std::move(lanes8[static_cast<size_t>(c)]))});
    built->markers = RowMarkerNibbles(image, 0, image.end());
    for (const ResolvedSegment& s : share.segments) {
      const QString name = QString::fromStdString(s.name);
      // Segment bounds are memory words over all channels, and regions count samples a channel,
      // hence the division by 8. A segment from word 8,192 with data from word 8,992 has its lead
      // on samples 1,024 to 1,123.
      built->regions.push_back({s.start / 8, s.data_start() / 8, name + QStringLiteral(" lead"), kLeadShade});
      // The data gets a region without a shade, there to carry the segment's name on the plot and
      // into the readout.
      built->regions.push_back({s.data_start() / 8, s.data_end() / 8, name, Qt::transparent});
      if (s.end() > s.data_end())
        built->regions.push_back({s.data_end() / 8, s.end() / 8, name + QStringLiteral(" trailing"), kTrailShade});
    }
    // Queued to the application object, so it runs in the thread that owns the widgets, and does
    // not need the page to exist still.
    QMetaObject::invokeMethod(qApp, [page, build, built] {
      // Gone, or something else shown meanwhile.
      if (!page || page->build_ != build || !page->sent_ || !page->show_prepared_->isChecked()) return;
      page->view_->Set(std::move(built->lanes), std::move(built->markers), std::move(built->regions));
    }, Qt::QueuedConnection);
  });
}

// By default a file download is checked by reading back and a MAKE is not.
void WaveformsPage::SetDefaults() {
  verify_make_->setChecked(false);
  verify_file_->setChecked(true);
  show_prepared_->setChecked(true);
  check_->clear();
  ShowPrepared();
}

// A sequence takes precedence over a single waveform, so whoever stores a new waveform in
// prepared_ has to reset sent_ first, as WaveformDownloaded does.
void WaveformsPage::ShowPrepared() {
  show_prepared_->setChecked(true);
  if (sent_) {
    ShowSentSequence();
    return;
  }
  if (!prepared_) {
    title_->setText(QStringLiteral("Downloaded waveform"));
    view_->Clear(QStringLiteral("Nothing to show: nothing downloaded yet, or the card's memory was written since "
                                "by a WAV or CSV file, a set-up, a fill or a test. MAKE or Load_Waveform_File of a "
                                "text file on the KV6420 page, or a Download on the Sequence page, shows here what "
                                "goes to the card; Read Card Memory shows what the card holds."));
    return;
  }
  const DownloadRecord& d = *prepared_;
  const QString source = d.source == "MAKE" ? QPath(d.source) : QFileInfo(QPath(d.source)).fileName();
  QString title = QStringLiteral("Downloaded (%1): %2 samples a channel to card %3, channel")
                      .arg(source, Thousands(static_cast<int64_t>(prepared_samples_->size())))
                      .arg(d.to.slot);
  std::vector<TraceLane> lanes;
  QStringList channels;
  for (int c = 1; c <= core::rules::kChannel.max; ++c) {
    // Bit c - 1 stands for channel c: a mask of 5 gives lanes CH1 and CH3. The lanes share one
    // sample vector, as the same samples went to each selected channel.
    if (!(d.to.channels & (1u << (c - 1)))) continue;
    lanes.push_back({QStringLiteral("CH%1").arg(c), prepared_samples_});
    channels << QString::number(c);
  }
  title += (channels.size() == 1 ? QStringLiteral(" ") : QStringLiteral("s ")) + channels.join(QStringLiteral(", "));
  title += d.to.triggered ? QStringLiteral(", triggered") : QStringLiteral(", looping");
  // A negative count is taken as 0; cast straight to size_t it would turn into a huge number.
  if (prepared_samples_->size() != static_cast<size_t>(std::max(d.samples, 0)))
    title += QStringLiteral(" (%1 given; the card takes whole rows of 8)").arg(Thousands(d.samples));
  title_->setText(title);
  std::vector<uint8_t> markers;
  if (d.to.marker && !prepared_samples_->empty()) {
    // One entry covers two samples, so 1,000 samples need 500. 0xFF sets all bits of both marker
    // nibbles for samples 0 and 1.
    markers.assign(prepared_samples_->size() / 2, 0);
    markers[0] = 0xFF;  // the first data row
  }
  if (lanes.empty()) view_->Clear(QStringLiteral("No channel selected: only the lead block and end fields went."));
  else view_->Set(std::move(lanes), std::move(markers));
}

void WaveformsPage::WaveformDownloaded() {
  prepared_ = session_.LastDownload();
  if (!prepared_) return;
  // The newer download takes the page over; left in place, the sequence would still be drawn by
  // ShowPrepared.
  sent_.reset();
  // A copy, because the check below finishes later, and by then prepared_ may have been reset or
  // replaced.
  const DownloadRecord d = *prepared_;
  // The samples the card takes: whole rows, so a multiple of 8.
  const int64_t taken = std::clamp<int64_t>(core::rules::PlayedSamples(d.samples), 0,
                                            static_cast<int64_t>(session_.SampleBuffer.size()));
  // The samples are copied out of the session's buffer, so the traces and the check keep what was
  // sent even if the buffer is filled anew. The clamp above keeps the end of the copy inside that
  // buffer.
  prepared_samples_ = std::make_shared<const std::vector<uint16_t>>(session_.SampleBuffer.begin(),
                                                                    session_.SampleBuffer.begin() + taken);
  ShowPrepared();
  check_->clear();
  const bool file = d.source != "MAKE";
  if (!(file ? verify_file_ : verify_make_)->isChecked()) return;

  // Shared by the two functions given to ReadMemory: the first fills it in after the read, the
  // second reports it.
  auto check = std::make_shared<SegmentVerify>();
  const Samples sent = prepared_samples_;
  // The words the download wrote, the marked first row included.
  const int64_t to = std::max<int64_t>(SingleSegmentEnd(d.to, d.samples), 2 * core::rules::BlockWords());
  // A successful check also replaces memory_ and refills the program table, but it does not call
  // ShowSegment, so the traces stay on the downloaded waveform.
  ReadMemory(
      QStringLiteral("Check download"), d.to.slot, to,
      [check, sent, d](Memory& m) {
        *check = VerifySingleSegment(m.image, d.to, d.samples, {{d.to.channels, sent->data()}});
      },
      [this, check, d, file] {
        const Verify* result = &check->lanes.front();
        const ProgramCheck* program = &check->program;
        const QString what = QStringLiteral("Download check (%1, card %2): ")
                                 .arg(file ? QFileInfo(QPath(d.source)).fileName() : QPath(d.source))
                                 .arg(d.to.slot);
        QString text;
        if (result->ok()) {
          text = what + QStringLiteral("%1 words read back as written").arg(Thousands(result->compared));
          check_->setStyleSheet(QStringLiteral("color: rgb(0,128,0);"));
        } else {
          text = what + QStringLiteral("%1 of %2 words differ; the first at word %3 reads %4, written %5")
                            .arg(Thousands(result->differences), Thousands(result->compared),
                                 Thousands(result->first_difference), Hex4(result->read), Hex4(result->expected));
          check_->setStyleSheet(QStringLiteral("color: rgb(255,0,0);"));
        }
        // The words it wrote may all read back over a memory that holds
        // more than its program (a memory test's side bits, an earlier chain).
        QStringList lines{text};
        if (!program->ok()) {
          lines << what + QStringLiteral("words 0 to %1 hold more than this segment's program: %2")
                              .arg(Thousands(program->end - 1), QString::fromStdString(program->obstacles.front()));
          // Red replaces the green set above: words that all read back as written do not make the
          // check pass when the program check fails.
          check_->setStyleSheet(QStringLiteral("color: rgb(255,0,0);"));
        }
        check_->setText(lines.join(QLatin1Char('\n')));
        form_->Memo1()->Append(lines);
      });
}

void WaveformsPage::ReadCardMemory() {
  // The card is the one selected at the click. The slot is stored with the image, so later titles
  // name the card that was read even if the selection has moved on.
  ReadMemory(QStringLiteral("Read Card Memory"), form_->CardNum, core::rules::MemoryWords(), nullptr, [this] {
    const Program& p = memory_->program;
    // With nothing in the play order, segment 0 is tried; if the program has no segments at all,
    // ShowSegment says so.
    ShowSegment(p.play_order.empty() ? 0 : p.play_order.front());
  });
}

void WaveformsPage::ReadMemory(const QString& what, int32_t slot, int64_t to, std::function<void(Memory&)> on_worker,
                               std::function<void()> after) {
  // The job fills a Memory of its own. The page's memory_ is replaced after success, so a failed
  // or cancelled read leaves the earlier program and its table in place.
  auto m = std::make_shared<Memory>();
  m->slot = slot;
  SetCaption(read_, QStringLiteral("READING"), kRed);
  const QString job = QStringLiteral("%1 of card %2").arg(what).arg(slot);
  const bool started = form_->jobs().Start(
      job,
      [this, m, to, on_worker = std::move(on_worker)](const CardJobs::Progress& progress) {
        m->image = session_.ReadImage(m->slot, 0, to, progress);
        // Decoding and the caller's on_worker run in the job, after the image is complete; both
        // work on m and not on widgets, which the completion function below updates.
        m->program = Decode(m->image);
        if (on_worker) on_worker(*m);
      },
      [this, m, job, after = std::move(after)](const QString& error) {
        SetCaption(read_, QStringLiteral("Read Card Memory"), kBlack);
        // A cancel arrives as an error text too, so it has to be told apart before the general
        // error case, which would show it as a failure.
        if (error == CardJobs::CancelledText()) {
          // Nothing of the part read is shown: the page keeps what it had.
          form_->SetStatus(QStringLiteral("%1 cancelled: the page shows what it showed before").arg(job));
          return;
        }
        if (!error.isEmpty()) {
          form_->showError(error);
          return;
        }
        memory_ = m;
        edit_as_sequence_->setEnabled(true);
        // The old index belonged to the program just replaced and could point at another segment,
        // or past the end, in this one.
        shown_segment_ = -1;
        ShowProgram();
        if (after) after();
      },
      true);  // reads chunk by chunk: it stops at the next chunk when cancelled
  // When the job is refused, the caption set before the start is put back here.
  if (!started) SetCaption(read_, QStringLiteral("Read Card Memory"), kBlack);
}

void WaveformsPage::ShowProgram() {
  const Program& p = memory_->program;
  // Clearing and filling the table can change its selection; unblocked, that would call
  // ShowSegment and switch the traces.
  const QSignalBlocker quiet(table_);
  table_->setRowCount(0);
  // Rows follow the order of play, then the segments never reached: a play order of 0, 2 with
  // segment 1 unreached gives rows 0, 2, 1.
  std::vector<int> rows = p.play_order;
  for (const Segment& s : p.segments)
    if (!s.reached) rows.push_back(s.index);
  for (int k : rows) {
    const Segment& s = p.segments[static_cast<size_t>(k)];
    const Stretch* leave = s.leaving >= 0 ? &p.stretches[static_cast<size_t>(s.leaving)] : nullptr;
    // Repeat and next come from the end fields of the stretch the segment leaves by; without such
    // a stretch or its fields, both cells show a dash.
    const bool fields = leave != nullptr && leave->has_end;
    QString next = QStringLiteral("-");
    if (fields)
      next = s.next_segment >= 0 ? QStringLiteral("seg %1").arg(SegmentNumber(s.next_segment))
                                 : QStringLiteral("block %1?").arg(leave->fields.next_block);
    const int row = table_->rowCount();
    table_->insertRow(row);
    const QStringList cells{QString::number(SegmentNumber(s.index)),
                            Thousands(s.start),
                            Thousands(s.samples_per_channel()),
                            !s.reached ? QStringLiteral("not played") : s.triggered ? QStringLiteral("triggered")
                                                                                    : QStringLiteral("looping"),
                            fields ? QString::number(leave->fields.repeat) : QStringLiteral("-"),
                            next};
    for (int c = 0; c < cells.size(); ++c) table_->setItem(row, c, Cell(cells[c], k, s.reached));
  }
  ShowFindings(p);
}

void WaveformsPage::ShowSegment(int k) {
  // Checked before anything else, which unchecks the other toggle; a sequence build that finishes
  // later sees that and does not draw over the card memory.
  show_memory_->setChecked(true);
  if (!memory_) {
    title_->setText(QStringLiteral("Card memory"));
    view_->Clear(QStringLiteral("Read Card Memory reads the selected card's memory and decodes the program it holds."));
    return;
  }
  const Program& p = memory_->program;
  // Callers may pass -1, or 0 for an empty program; both end here and leave shown_segment_
  // unchanged.
  if (k < 0 || k >= static_cast<int>(p.segments.size())) {
    title_->setText(QStringLiteral("Card %1 memory: no segment").arg(memory_->slot));
    view_->Clear(QStringLiteral("The memory holds no waveform program (see the findings)."));
    return;
  }
  shown_segment_ = k;
  const Segment& s = p.segments[static_cast<size_t>(k)];
  {
    // Selecting the row would otherwise signal a selection change and call this method again.
    const QSignalBlocker quiet(table_);
    for (int row = 0; row < table_->rowCount(); ++row)
      if (table_->item(row, 0)->data(Qt::UserRole).toInt() == k) table_->selectRow(row);
  }
  auto lanes8 = AllChannelSamples(memory_->image, s.start, s.end);
  std::vector<TraceLane> lanes;
  for (int c = 0; c < core::rules::kChannel.max; ++c)
    lanes.push_back({QStringLiteral("CH%1").arg(c + 1), std::make_shared<const std::vector<uint16_t>>(std::move(lanes8[c]))});
  std::vector<TraceRegion> regions;
  if (s.lead >= 0)
    regions.push_back({0, (s.data_start - s.start) / 8, QStringLiteral("lead %1").arg(s.lead_value), kLeadShade});
  if (s.has_trailing())
    regions.push_back({(s.data_end - s.start) / 8, (s.end - s.start) / 8,
                       QStringLiteral("trailing %1").arg(s.trail_value), kTrailShade});
  const Stretch* leave = s.leaving >= 0 ? &p.stretches[static_cast<size_t>(s.leaving)] : nullptr;
  // A download check reads back only the words the download wrote.
  const QString read = memory_->image.end() < core::rules::MemoryWords()
                           ? QStringLiteral(" (words 0 to %1 read back)").arg(Thousands(memory_->image.end() - 1))
                           : QString();
  QString title = QStringLiteral("Card %1 memory%2, segment %3: words %4 to %5, %6 samples a channel, %7")
                      .arg(memory_->slot)
                      .arg(read)
                      .arg(SegmentNumber(k))
                      .arg(Thousands(s.start), Thousands(s.end - 1), Thousands(s.samples_per_channel()),
                           s.triggered ? QStringLiteral("triggered") : QStringLiteral("looping"));
  if (leave != nullptr && leave->has_end)
    title += QStringLiteral(", repeat %1, next block %2").arg(leave->fields.repeat).arg(leave->fields.next_block);
  if (!s.reached) title += QStringLiteral(" (not played)");
  title_->setText(title);
  // The markers are taken from the same word range as the lanes, so both start at sample 0 and
  // line up.
  view_->Set(std::move(lanes), RowMarkerNibbles(memory_->image, s.start, s.end), std::move(regions));
}

void WaveformsPage::FindingClicked(QListWidgetItem* item) {
  // A finding without a memory word attached has nowhere to go, and a click on it does nothing.
  if (!memory_ || !item->data(Qt::UserRole).isValid()) return;
  const int64_t word = item->data(Qt::UserRole).toLongLong();
  const int st = memory_->program.StretchAt(word);
  if (st < 0) return;
  const Segment& s = memory_->program.segments[static_cast<size_t>(memory_->program.stretches[static_cast<size_t>(st)].segment)];
  ShowSegment(s.index);
  // Must follow ShowSegment, whose Set fits the whole segment. The 64 samples shown have the
  // finding in the middle: word 9,000 in a segment from 8,192 is sample 101, so the view starts at
  // 69. Close to the segment's start the result is negative and the view's Limit brings it to 0.
  view_->ShowSamples(static_cast<double>((word - s.start) / 8) - 32, 64);
}

}  // namespace kv6420::app
