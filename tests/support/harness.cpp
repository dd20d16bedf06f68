/*
 * Builds the window and its dialog on the test doubles, then lets a test move bytes and timers by
 * hand in virtual time.
 */
#include "harness.h"

#include <QApplication>
#include <QTest>

namespace ssi::test {

Harness::Harness() : Harness(Options{}) {}

Harness::Harness(Options options) {
  form = std::make_unique<TForm1>(Platform{
      dialogs, port, ports, options.help != nullptr ? *options.help : help, clock, files});
  form2 = std::make_unique<TForm2>(*form, ports, form.get());
  form->setSettingsDialog(form2.get());
  if (options.show) {
    form->show();
    form->activateWindow();
    (void)QTest::qWaitForWindowActive(form.get(), 1000);
  }
}

Harness::~Harness() {
  // form2 was given a reference to the form, so it goes first.
  form2.reset();
  form.reset();
}

void Harness::reply(const Bytes &bytes) {
  port.inject(bytes);
  clock.schedule(clock.now() + replyDelayMs, [this] { port.deliver(); });
}

void Harness::settle() {
  // The bound ends the loop even if every delivery brings another answer.
  for (int round = 0; round < 1000; ++round) {
    clock.runDue();
    if (!port.deliver()) {
      return;
    }
  }
}

void Harness::advance(std::int64_t ms) {
  clock.advance(ms);
  settle();
}

} // namespace ssi::test
