// The window and the dialog are drawn in one face, and every text fits the control that shows it.
#include "support/harness.h"
#include "window/app/window_face.h"

#include "protocol/device_types.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QStyleOption>

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

// The test's fontconfig holds the window's face alone, so what else the machine has installed
// (Liberation 1, URW, Noto) cannot decide a width here.
TEST(WindowFace, TheWindowAndTheDialogAreDrawnInTheirOwnFace) {
  Harness h;
  // Qt adds its generic names (Sans Serif, Monospace) as aliases of what fontconfig holds.
  const QStringList generic = {QStringLiteral("Sans Serif"), QStringLiteral("Serif"),
                               QStringLiteral("Monospace")};
  for (const QString &family : QFontDatabase::families()) {
    if (!generic.contains(family)) {
      EXPECT_TRUE(family.startsWith(QStringLiteral("Liberation"))) << family.toStdString();
    }
  }
  EXPECT_EQ(windowFaceFamily(), QStringLiteral("Liberation Sans"));
  const QFontInfo window(h.form->font());
  EXPECT_EQ(window.family(), QStringLiteral("Liberation Sans"));
  EXPECT_TRUE(window.exactMatch());
  EXPECT_EQ(window.pixelSize(), 11);
  EXPECT_TRUE(window.bold());
  const QFontInfo dialog(h.form2->font());
  EXPECT_EQ(dialog.family(), QStringLiteral("Liberation Sans"));
  EXPECT_EQ(dialog.pixelSize(), 11);
  EXPECT_FALSE(dialog.bold());
}

// Room a text has inside its control, as the style lays the control out.
int roomForText(QWidget &w) {
  QStyle &style = *w.style();
  if (auto *radio = qobject_cast<QRadioButton *>(&w)) {
    QStyleOptionButton opt;
    opt.initFrom(radio);
    return style.subElementRect(QStyle::SE_RadioButtonContents, &opt, radio).width();
  }
  if (auto *check = qobject_cast<QCheckBox *>(&w)) {
    QStyleOptionButton opt;
    opt.initFrom(check);
    return style.subElementRect(QStyle::SE_CheckBoxContents, &opt, check).width();
  }
  if (auto *button = qobject_cast<QAbstractButton *>(&w)) {
    QStyleOptionButton opt;
    opt.initFrom(button);
    return style.subElementRect(QStyle::SE_PushButtonContents, &opt, button).width();
  }
  if (auto *edit = qobject_cast<QLineEdit *>(&w)) {
    QStyleOptionFrame opt;
    opt.initFrom(edit);
    // A line edit keeps two pixels each side of its text inside the contents.
    return style.subElementRect(QStyle::SE_LineEditContents, &opt, edit).width() - 4;
  }
  return w.width();
}

QString shownText(QWidget &w) {
  if (auto *label = qobject_cast<QLabel *>(&w)) {
    return label->text();
  }
  if (auto *button = qobject_cast<QAbstractButton *>(&w)) {
    return button->text().remove(QLatin1Char('&'));
  }
  if (auto *edit = qobject_cast<QLineEdit *>(&w)) {
    return edit->text();
  }
  return {};
}

// Every text of every control shown, for each device type, fits its control, and no label
// reaches under another control (a field would cut its end off).
TEST(WindowFace, NoTextIsCut) {
  for (const DeviceTypeRow &type : kDeviceTypes) {
    SCOPED_TRACE(std::string(type.key));
    Harness h;
    h.form->InitForm(type.type);
    h.form->Edit8->setText(QString::fromLatin1(type.name.data(), qsizetype(type.name.size())));
    h.form->LProgrammed->show();
    h.form->LRotate->show();
    h.form2->show();
    QApplication::processEvents();
    int checked = 0;
    for (QWidget *top : {static_cast<QWidget *>(h.form.get()), static_cast<QWidget *>(h.form2.get())}) {
      for (QWidget *w : top->findChildren<QWidget *>()) {
        const QString text = shownText(*w);
        if (!w->isVisible() || text.isEmpty()) {
          continue;
        }
        ++checked;
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_LE(w->fontMetrics().horizontalAdvance(text), roomForText(*w)) << text.toStdString();
        if (qobject_cast<QLabel *>(w) == nullptr) {
          continue;
        }
        for (QWidget *sibling : w->parentWidget()->findChildren<QWidget *>(
                 QString(), Qt::FindDirectChildrenOnly)) {
          if (sibling != w && sibling->isVisible() && qobject_cast<QGroupBox *>(sibling) == nullptr) {
            EXPECT_FALSE(w->geometry().intersects(sibling->geometry()))
                << "reaches under " << sibling->objectName().toStdString();
          }
        }
      }
    }
    EXPECT_GT(checked, 15);
  }
}

} // namespace
