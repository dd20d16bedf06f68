// A connected window as reading the parameters of an encoder leaves it, and the enabled state of
// the controls that the position readout and the alignment change.
#pragma once

#include "support/harness.h"

#include <map>
#include <string>

namespace ssi::test {

struct Encoder {
  std::int32_t type;
  std::int32_t ready; // EncoderReady: programmed or aligned
};

inline bool isMultiturnType(std::int32_t type) {
  return type == DeviceMultiturn24 || type == DeviceMultiturn26;
}

inline void connectAs(Harness &h, Encoder e) {
  TForm1 &f = *h.form;
  h.port.open();
  f.state.DeviceType = e.type;
  f.ComboDevice1->setItemIndex(e.type);
  f.InitForm(e.type);
  f.state.EncoderReady = e.ready;
  if (isMultiturnType(e.type)) {
    f.Button_Allign->setEnabled(e.ready == 0);
    if (e.ready == 1) {
      f.EnableWrite();
    } else {
      f.DisableWrite();
    }
  }
  h.clearWrites();
}

using ControlStates = std::map<std::string, bool>;

inline ControlStates enabledControls(TForm1 &f) {
  ControlStates s;
  for (QWidget *w :
       {static_cast<QWidget *>(f.Button_Open), static_cast<QWidget *>(f.Button_Settings),
        static_cast<QWidget *>(f.Button_Read), static_cast<QWidget *>(f.Button_Write),
        static_cast<QWidget *>(f.Button_Allign), static_cast<QWidget *>(f.Button1),
        static_cast<QWidget *>(f.Button2), static_cast<QWidget *>(f.Button3),
        static_cast<QWidget *>(f.Button4), static_cast<QWidget *>(f.Edit2),
        static_cast<QWidget *>(f.Edit3), static_cast<QWidget *>(f.Edit5),
        static_cast<QWidget *>(f.Edit6), static_cast<QWidget *>(f.Edit7),
        static_cast<QWidget *>(f.GrayCode), static_cast<QWidget *>(f.BinaryCode)}) {
    s[w->objectName().toStdString()] = w->isEnabled();
  }
  s["Edit3 writable"] = !f.Edit3->isReadOnly();
  return s;
}

} // namespace ssi::test
