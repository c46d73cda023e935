// The KV6420 page: card, channel, clock and attenuator; MAKE, Clean, the
// memory fills, run/stop and the waveform file loader.
#ifndef KV6420_APP_GENERATOR_PAGE_H
#define KV6420_APP_GENERATOR_PAGE_H

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QButtonGroup>
#include <QWidget>

#include "core/session.h"

namespace kv6420::app {

class TForm1;

class GeneratorPage : public QWidget {
  Q_OBJECT

 public:
  GeneratorPage(TForm1* form, core::Session& session);

  void SetDefaults();
  // The clock the clock box selects: the one start-up gives each card.
  uint32_t SelectedClock() const;
  void RefreshEngModeCaption(bool on);
  // RUN or STOP as the selected card runs.
  void RefreshRunCaption();

  // Handlers, named after their controls.
  void RunStop_BitBtnClick();
  void SetClock_BoxChange();
  void Enter_SR_BitBtnClick();
  void Make_BitBtnClick();
  void Clean_BitBtnClick();
  void SoftTriggerClick();
  void CardNum_ComboBoxChange();
  // The selected card changed on another page.
  void CardSelected(int32_t slot);
  void ChanNum_ComboBoxChange();
  void Atten_ComboBoxChange();
  void SetMemFill(QPushButton* button, uint16_t value, const QString& log_line, const QString& busy,
                  const QString& caption);
  void Load_Waveform_File_BitBtnClick();
  void Eng_Mode_BitBtnClick();

 private:
  int SelectedDivisorItem() const;
  core::Target DownloadTarget() const;
  void LogFileLoad(const QString& path, const core::FileLoad& load);
  // A log line when the download went over memory test patterns.
  void LogTestPatternsUnder(const core::Target& to, int32_t n);
  static QString Refusal(const QString& path, const core::PlayableFile& file);
  void LogDataFile(const QString& path, const core::WaveformFileReport& report);

  TForm1* form_;
  core::Session& session_;
  QPushButton* eng_mode_;
  QPushButton* run_stop_;
  QComboBox* clock_box_;
  QLineEdit* clock_edit_;
  QComboBox* memory_size_;
  QButtonGroup* frequency_;
  QPushButton* make_;
  QPushButton* clean_;
  QCheckBox* begin_mark_;
  QCheckBox* trig_en_;
  QCheckBox* skew_;
  QPushButton* load_;
  QComboBox* card_box_;
  QComboBox* chan_box_;
  QComboBox* atten_box_;
  // The items last taken by the boxes that act on a change.
  int clock_taken_ = 0, card_taken_ = 0, chan_taken_ = 0, atten_taken_ = 0;
};

}  // namespace kv6420::app

#endif
