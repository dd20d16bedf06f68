#pragma once

#include <QListWidget>

namespace ssi {

// A never-shown list that holds values. Its item index may be set beyond its items (the device
// list uses 100 for "no device type"), which a plain list widget cannot hold.
class HiddenList final : public QListWidget {
  Q_OBJECT
public:
  explicit HiddenList(QWidget *parent = nullptr) : QListWidget(parent) { hide(); }
  [[nodiscard]] int itemIndex() const { return index_; }
  void setItemIndex(int index) {
    index_ = index;
    setCurrentRow(index >= 0 && index < count() ? index : -1);
  }

private:
  int index_ = -1;
};

} // namespace ssi
