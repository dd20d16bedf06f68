// The full-scale and turns rules checked when the user leaves a field.
#include "window/entry/scale_rules.h"

#include "window/app/tform1.h"
#include "config/field_rules.h"
#include "platform/conversions.h"

namespace ssi {

bool IsPowerOfTwo(std::int32_t v) { return isPowerOfTwo(v); }

namespace {

const QString kNotAnInteger = QStringLiteral("Must be an integer value");

// Shows the refusal and puts the focus back into the field being left; its text stays as typed.
void refuse(TForm1 &f, QWidget *field, const QString &text, const QString &caption) {
  f.dialogs().messageBox(text, caption);
  field->setFocus();
}

// A refusal of the rules, or the counts per turn once both values are known and fit together.
void conclude(TForm1 &f, QWidget *left, const std::optional<RuleRefusal> &refusal,
              std::optional<std::int32_t> fs, std::optional<std::int32_t> turns) {
  if (refusal) {
    refuse(f, left, refusal->text, refusal->caption);
  } else if (fs && turns && isMultiturn(f.ComboDevice1->itemIndex())) {
    if (const auto counts = countsPerTurn(*fs, *turns)) {
      f.Edit7->setText(FloatToStr(*counts));
    }
  }
}

// The other field's value takes part only in the cross-field rules, and only when it converts.
std::optional<std::int64_t> widened(std::optional<std::int32_t> v) {
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

} // namespace

void TForm1::Edit3Exit() {
  const QString text = Edit3->text();
  if (text.isEmpty()) {
    return;
  }
  const auto fs = tryStrToInt(text);
  if (!fs) {
    refuse(*this, Edit3, kNotAnInteger, QStringLiteral("Invalid value"));
    return;
  }
  const auto turns = tryStrToInt(Edit2->currentText());
  const OutputCode code = GrayCode->isChecked() ? OutputCode::Gray : OutputCode::Binary;
  conclude(*this, Edit3, checkFullScale(ComboDevice1->itemIndex(), code, *fs, widened(turns)), fs,
           turns);
}

void TForm1::Edit2Exit() {
  const QString text = Edit2->currentText();
  if (text.isEmpty()) {
    return;
  }
  const auto turns = tryStrToInt(text);
  if (!turns) {
    refuse(*this, Edit2, kNotAnInteger, QStringLiteral("Invalid value"));
    return;
  }
  const auto fs = tryStrToInt(Edit3->text());
  conclude(*this, Edit2, checkTurns(ComboDevice1->itemIndex(), *turns, widened(fs)), fs, turns);
}

} // namespace ssi
