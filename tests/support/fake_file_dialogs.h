// File choosers that answer with a path set by the test and record what was asked.
#pragma once

#include "platform/widgets/file_dialogs.h"

#include <deque>
#include <vector>

namespace ssi::test {

struct FileDialogRequest {
  bool save = false;
  QString caption;
  QString filter;
};

class FakeFileDialogs final : public FileDialogs {
public:
  QString openFileName(const QString &caption, const QString &filter) override {
    requests.push_back({false, caption, filter});
    return answer();
  }
  QString saveFileName(const QString &caption, const QString &filter,
                       const QString & /*defaultSuffix*/) override {
    requests.push_back({true, caption, filter});
    return answer();
  }

  QString chosen;              // the path the user picks; empty: the user cancels
  std::deque<QString> answers; // picked first, one a dialog, before `chosen`
  std::vector<FileDialogRequest> requests;

private:
  QString answer() {
    if (answers.empty()) {
      return chosen;
    }
    QString next = answers.front();
    answers.pop_front();
    return next;
  }
};

} // namespace ssi::test
