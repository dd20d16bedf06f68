// The full-scale and turns rules checked when the user leaves a field.
#include "entry/scale_rules.h"

#include "app/tform1.h"
#include "platform/conversions.h"
#include "protocol/device_limits.h"

namespace ssi {
namespace {

const QString kInvalid = QStringLiteral("Invalid value");
const QString kOutOfRange = QStringLiteral("Value out of range");
const QString kRatio = QStringLiteral("Full Scale Count / Number of Turns must be <= 4096");

struct Refusal {
  QString text;
  QString caption;
};

Refusal minimumFullScale() { return {QStringLiteral("Minimum Full Scale Count = 2"), kOutOfRange}; }

// The texts are the device's own, blanks included.
QString maximumFullScaleText(std::int32_t type) {
  switch (type) {
  case DeviceSingleturn:
    return QStringLiteral("Maximum Full Scale Count = 4096");
  case DeviceMultiturn24:
    return QStringLiteral("Maximum Full Scale Count = 16777216");
  default:
    return QStringLiteral("Maximum Full Scale Count =67108864");
  }
}

// The ratio is compared in 64 bits: a turns value of 524288 or more overflows 32 bits times 4096.
bool ratioTooLarge(std::int32_t fs, std::int32_t turns) {
  return std::int64_t{turns} * DeviceLimits::kMaxCountsPerTurn < std::int64_t{fs};
}

} // namespace

bool IsPowerOfTwo(std::int32_t v) {
  while (v > 1) {
    if (v % 2 != 0) {
      return false;
    }
    v /= 2;
  }
  return true;
}

namespace {

// Shows the refusal and puts the focus back into the field being left; its text stays as typed.
void refuse(TForm1 &f, QWidget *field, const Refusal &r) {
  f.dialogs().messageBox(r.text, r.caption);
  field->setFocus();
}

void putCountsPerTurn(TForm1 &f, std::int32_t fs, std::int32_t turns) {
  f.Edit7->setText(FloatToStr(static_cast<double>(fs) / static_cast<double>(turns)));
}

// The rules that tie the two values together, run for the field being left; only its own
// refusal text for a full scale below the turns differs.
void checkTogether(TForm1 &f, QWidget *left, std::int32_t fs, std::int32_t turns,
                   const QString &fsBelowTurns) {
  if (ratioTooLarge(fs, turns)) {
    refuse(f, left, {kRatio, kOutOfRange});
    return;
  }
  if (fs < turns) {
    refuse(f, left, {fsBelowTurns, kOutOfRange});
    return;
  }
  putCountsPerTurn(f, fs, turns);
}

} // namespace

void TForm1::Edit3Exit() {
  const QString text = Edit3->text();
  if (text.isEmpty()) {
    return;
  }
  const auto fs = tryStrToInt(text);
  if (!fs) {
    refuse(*this, Edit3, {QStringLiteral("Must be an integer value"), kInvalid});
    return;
  }
  if (GrayCode->isChecked() && !IsPowerOfTwo(*fs)) {
    refuse(
        *this, Edit3,
        {QStringLiteral("Full Scale Count must be a power of 2 when using Gray Code"), kInvalid});
    return;
  }
  const std::int32_t type = ComboDevice1->itemIndex();
  const auto limits = deviceLimits(type);
  if (!limits) {
    return;
  }
  const Refusal maximum = {maximumFullScaleText(type), kOutOfRange};
  if (type == DeviceSingleturn) {
    // A singleturn encoder has no turns: its maximum is tested first and nothing else follows.
    if (*fs > limits->maxFullScale) {
      refuse(*this, Edit3, maximum);
    } else if (*fs < limits->minFullScale) {
      refuse(*this, Edit3, minimumFullScale());
    }
    return;
  }
  if (*fs < limits->minFullScale) {
    refuse(*this, Edit3, minimumFullScale());
    return;
  }
  if (*fs > limits->maxFullScale) {
    refuse(*this, Edit3, maximum);
    return;
  }
  // Only the cross-field rules apply to the turns value; its own rules run when it is left.
  const auto turns = tryStrToInt(Edit2->currentText());
  if (!turns) {
    return;
  }
  checkTogether(*this, Edit3, *fs, *turns,
                QStringLiteral("Full Scale Count must be >= Number of Turns "));
}

void TForm1::Edit2Exit() {
  const QString text = Edit2->currentText();
  if (text.isEmpty()) {
    return;
  }
  const auto turns = tryStrToInt(text);
  if (!turns) {
    refuse(*this, Edit2, {QStringLiteral("Must be an integer value"), kInvalid});
    return;
  }
  if (!IsPowerOfTwo(*turns)) {
    refuse(*this, Edit2, {QStringLiteral("Number of Turns must be a power of 2"), kInvalid});
    return;
  }
  const std::int32_t type = ComboDevice1->itemIndex();
  if (!isMultiturn(type)) {
    return;
  }
  if (*turns < 1) {
    refuse(*this, Edit2, {QStringLiteral("Minimum Turns = 1"), kOutOfRange});
    return;
  }
  if (*turns > deviceLimits(type)->maxTurns) {
    // The texts are the device's own, blanks included.
    refuse(*this, Edit2,
           {type == DeviceMultiturn24 ? QStringLiteral("Maximum Turns =4096")
                                      : QStringLiteral("Maximum Turns = 16384"),
            kOutOfRange});
    return;
  }
  // Only the cross-field rules apply to the full scale; its own rules run when it is left.
  const auto fs = tryStrToInt(Edit3->text());
  if (!fs) {
    return;
  }
  checkTogether(*this, Edit2, *fs, *turns,
                QStringLiteral("Number of Turns must be <=  Full Scale Count "));
}

} // namespace ssi
