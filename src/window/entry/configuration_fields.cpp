/*
 * Moves a configuration between the window's fields and a Configuration value. Reading goes
 * through three stages, presence, conversion and the device type's rules, and stops at the first
 * that fails, so the user sees one message box per attempt. Writing back sets the controls
 * directly and checks nothing.
 */
#include "window/entry/configuration_fields.h"

#include "window/app/tform1.h"
#include "platform/conversions.h"

namespace ssi {
namespace {

void refuse(TForm1 &f, QWidget *field, const QString &text, const QString &caption) {
  f.dialogs().messageBox(text, caption);
  field->setFocus();
}

// A field's value as it would be sent; a text that does not convert is refused on its field.
std::optional<std::int32_t> converted(TForm1 &f, QWidget *field, const QString &text) {
  const auto value = tryStrToInt(text);
  if (!value) {
    refuse(f, field, QStringLiteral("Must be an integer value"), QStringLiteral("Invalid value"));
  }
  return value;
}

} // namespace

std::optional<Configuration> checkedFieldConfiguration(TForm1 &f) {
  const std::int32_t type = f.ComboDevice1->itemIndex();
  const bool codeChosen = f.GrayCode->isChecked() || f.BinaryCode->isChecked();
  // Empty means the empty string: blanks count as a value here, and are refused as no number.
  const bool filled =
      (type == DeviceSingleturn && !f.Edit3->text().isEmpty()) ||
      (isMultiturn(type) && !f.Edit2->currentText().isEmpty() && !f.Edit3->text().isEmpty());
  // A device type that is neither singleturn nor multiturn leaves filled false, so it ends here
  // too. This box moves no focus, unlike the later refusals.
  if (!codeChosen || !filled) {
    f.dialogs().messageBox(QStringLiteral("Enter all  values."), QStringLiteral("Message"));
    return std::nullopt;
  }
  Configuration c;
  c.deviceType = type;
  // The check above ensures that one button is chosen, so Gray unchecked means Binary.
  c.outputCode = f.GrayCode->isChecked() ? OutputCode::Gray : OutputCode::Binary;
  const auto fullScale = converted(f, f.Edit3, f.Edit3->text());
  if (!fullScale) {
    return std::nullopt;
  }
  c.fullScale = *fullScale;
  // On a singleturn, turns stays unset and any text left in Edit2 is ignored.
  if (isMultiturn(type)) {
    const auto turns = converted(f, f.Edit2, f.Edit2->currentText());
    if (!turns) {
      return std::nullopt;
    }
    c.turns = *turns;
  }
  if (const auto refusal = checkConfiguration(c)) {
    refuse(f, refusal->field == ConfigField::FullScale ? static_cast<QWidget *>(f.Edit3) : f.Edit2,
           refusal->text, refusal->caption);
    return std::nullopt;
  }
  return c;
}

void showConfiguration(TForm1 &f, const Configuration &c) {
  f.showOutputMode(toWire(c.outputCode));
  f.Edit3->setText(QString::number(c.fullScale));
  // Edit2 and Edit7 keep their old text for a singleturn or when turns is unset.
  if (isMultiturn(c.deviceType) && c.turns) {
    f.Edit2->setEditText(QString::number(*c.turns));
    if (const auto counts = c.countsPerTurn()) {
      f.Edit7->setText(FloatToStr(*counts));
    }
  }
}

} // namespace ssi
