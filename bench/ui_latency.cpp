// The longest time the tester's event loop is kept from running while each
// card job and each single register access runs, on simulated cards at the
// card's own pace (timing=real). Run by hand: prints one line per action.
//   QT_QPA_PLATFORM=offscreen build/bench/ui_latency
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>

#include "kv6420_sim.h"
#include "loop_watch.h"
#include "main_window.h"

namespace {

using kv6420::app::TForm1;

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (kv6420_sim_configure("cards=2,timing=real") != 0) return 1;
  TForm1 form;
  form.showError = [](const QString& text) { std::fprintf(stderr, "error: %s\n", qPrintable(text)); };
  form.show();
  LoopWatch watch;
  Settle(form);
  form.SetEngineeringMode(true);
  struct Action {
    const char* label;
    const char* control;
    int index;  // box item to pick; -1: click
  };
  const Action actions[] = {
      {"MAKE (32,768 samples)", "Make_BitBtn", -1},
      {"RUN", "RunStop_BitBtn", -1},
      {"clock box", "SetClock_Box", 1},
      {"attenuator box", "Atten_ComboBox", 20},
      {"SoftTrigger", "SoftTrigger", -1},
      {"Clean_16MEG", "Clean_BitBtn", -1},
      {"SetMem_2047", "SetMem_2047_BitBtn", -1},
      {"Memory Test", "MemTestButton", -1},
      {"DisplayMem", "DisplayMem", -1},
      {"Test (two segments)", "Test", -1},
      {"Read_PCIConfigRegs", "Read_PCIConfigRegs_Button", -1},
      {"Read_EEPROM", "Read_EEPROM_Button", -1},
      {"browser: EEPROM dword read", "Reg_Type_ComboBox", 2},
      {"browser: EEPROM dword write", "WR_Button", -1},
      {"Open_Driver (serial number)", "Open_Driver_Button", -1},
  };
  std::printf("%-32s %10s %12s\n", "action", "took ms", "worst block ms");
  for (const Action& a : actions) {
    QElapsedTimer took;
    watch.Reset();
    took.start();
    if (a.index < 0) {
      form.findChild<QAbstractButton*>(QLatin1String(a.control))->click();
    } else {
      auto* box = form.findChild<QComboBox*>(QLatin1String(a.control));
      box->setCurrentIndex(a.index);
      emit box->activated(a.index);
    }
    Settle(form);
    std::printf("%-32s %10.1f %12.1f\n", a.label, static_cast<double>(took.nsecsElapsed()) / 1e6, watch.WorstMs());
  }
  form.close();
  return 0;
}
