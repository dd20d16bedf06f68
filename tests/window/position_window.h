// A window connected, through "Connect" and the read chain, to the in-process encoder model; and
// the enabled state of the controls that the position readout and the alignment change.
#pragma once

#include "support/encoder_far_end.h"
#include "support/harness.h"
#include "support/printers.h"

#include <map>
#include <string>

namespace ssi::test {

inline const Bytes kPositionRequest = {'g', ParamPosition, CR, LF};

inline Bytes bytesOf(const Frame &frame) { return {frame.begin(), frame.end()}; }

class ModelWindow {
public:
  explicit ModelWindow(const sim::EncoderConfig &config) : encoder(h, config) {
    // Note when each position request goes out, then let the model answer it.
    h.port.farEnd = [this, toModel = h.port.farEnd](const Bytes &written) {
      if (written == kPositionRequest) {
        positionRequests.push_back(h.clock.now());
      }
      toModel(written);
    };
    f.Button_Open->click();
    h.advance(1000); // the whole configuration is read by then, whatever the model's latency
    h.clearWrites();
  }

  [[nodiscard]] sim::EncoderModel &model() { return encoder.model; }

  Harness h;
  TForm1 &f = *h.form;
  EncoderFarEnd encoder;
  std::vector<std::int64_t> positionRequests;
};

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
