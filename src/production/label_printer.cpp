// The label printers: raw TCP to the printer's own port, or a CUPS queue through lp. Apart from
// the label itself, so that a program that only draws labels and certificates needs no Qt Network.
#include "production/label.h"

#include <QProcess>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>

namespace ssi::production {

QString LabelPrinterTarget::describe() const {
  return kind == Kind::Cups ? QStringLiteral("cups:%1").arg(queue)
                            : QStringLiteral("tcp://%1:%2").arg(host).arg(port);
}

// The cups: form is tried first, as a plain prefix; whatever lacks it has to be a tcp URL. error
// is written only when nullopt is returned.
std::optional<LabelPrinterTarget> parseLabelPrinter(const QString &text, QString &error) {
  LabelPrinterTarget t;
  if (text.startsWith(QLatin1String("cups:"))) {
    t.kind = LabelPrinterTarget::Kind::Cups;
    t.queue = text.mid(5);
    // CUPS's own rule for queue names, and no leading '-' that lp could take for an option.
    const bool fine = !t.queue.isEmpty() && t.queue.size() <= 127 &&
                      !t.queue.startsWith(QLatin1Char('-')) &&
                      std::all_of(t.queue.begin(), t.queue.end(), [](QChar c) {
                        // Leaves out the space, control characters, DEL and everything beyond
                        // ASCII.
                        return c.unicode() > 0x20 && c.unicode() < 0x7F && c != QLatin1Char('/') &&
                               c != QLatin1Char('#');
                      });
    if (!fine) {
      error = QStringLiteral("the label printer %1 is no CUPS queue: a queue is named by "
                             "printable characters without spaces, '/' or '#'")
                  .arg(text);
      return std::nullopt;
    }
    return t;
  }
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("tcp") || url.host().isEmpty() ||
      !url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/")) ||
      url.hasQuery() || url.hasFragment()) {
    error = QStringLiteral("the label printer %1 is neither tcp://HOST[:PORT] nor cups:QUEUE")
                .arg(text);
    return std::nullopt;
  }
  t.host = url.host();
  t.port = url.port(9100);
  // An explicit port 0 ends here. QUrl takes no port above 65535, so what passes fits the quint16
  // that connectToHost() gets.
  if (t.port < 1) {
    error = QStringLiteral("the label printer %1 names no port").arg(text);
    return std::nullopt;
  }
  return t;
}

namespace {

// One label on its way: whatever ends it first (done, failure, time-out) answers, once.
class Job final : public QObject {
public:
  // The deadline starts with the job, so it covers connecting or starting lp as well as sending.
  // The job owns its socket or process as a child and refers to nothing in the printer object, so
  // it does not depend on that one staying alive.
  Job(TimerFactory &timers, int timeoutMs, std::function<void(const QString &)> done)
      : deadline_(timers.createTimer()), done_(std::move(done)) {
    deadline_->setInterval(timeoutMs);
    deadline_->setHandler([this, timeoutMs] {
      // Answers before cutting off: abort() can emit disconnected at once, and its finish() would
      // otherwise report a closed connection instead of the time-out. The job is still there for
      // onTimeout(), as finish() only schedules its deletion.
      finish(QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0));
      onTimeout();
    });
    deadline_->setEnabled(true);
  }
  std::function<void()> onTimeout = [] {};

  void finish(const QString &error) {
    // done_ doubles as the mark that no answer was given yet, so print() needs a callable done.
    // Later calls, such as from disconnected after an error, end here.
    if (!done_) {
      return;
    }
    deadline_->setEnabled(false);
    auto done = std::move(done_);
    // A moved-from std::function may still hold something; only the reset makes the test above
    // reliable.
    done_ = nullptr;
    deleteLater(); // this may run inside a signal of a child, or the deadline's handler
    // Called last, when the job is already closed, so the caller may start the next label from
    // inside done.
    done(error);
  }

private:
  std::unique_ptr<Timer> deadline_;
  std::function<void(const QString &)> done_;
};

// Words from elsewhere (lp's messages) shown on one line, control characters as '?'.
QString oneLine(const QString &text) {
  // Trimming drops the newline that ends a message; inner ones become spaces. "a\tb\nc" becomes
  // "a?b c", and at most 200 characters are kept.
  QString out = text.trimmed();
  for (QChar &c : out) {
    if (c.category() == QChar::Other_Control) {
      c = QLatin1Char(c == QLatin1Char('\n') ? ' ' : '?');
    }
  }
  return out.left(200);
}

// Each print() has a connection of its own and nothing queues them: labels sent without waiting
// for done overlap, and their order at the printer is open.
class TcpPrinter final : public LabelPrinter {
public:
  TcpPrinter(LabelPrinterTarget target, TimerFactory &timers, int timeoutMs)
      : target_(std::move(target)), timers_(timers), timeoutMs_(timeoutMs) {}

  void print(const QByteArray &zpl, std::function<void(const QString &)> done) override {
    auto *job = new Job(timers_, timeoutMs_, std::move(done));
    auto *socket = new QTcpSocket(job);
    // Bytes not yet written to the socket, shared by the handlers below. A label of 700 bytes may
    // be reported as 500 and then 200; the connection is closed after the second.
    auto left = std::make_shared<qint64>(zpl.size());
    job->onTimeout = [socket] { socket->abort(); };
    QObject::connect(socket, &QTcpSocket::connected, job, [socket, zpl] { socket->write(zpl); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, job, [socket, left](qint64 n) {
      *left -= n;
      if (*left <= 0) {
        socket->disconnectFromHost();
      }
    });
    // Success means that the whole label was written and the connection ended, not that it was
    // printed.
    QObject::connect(socket, &QTcpSocket::disconnected, job, [job, left] {
      job->finish(*left <= 0 ? QString() : QStringLiteral("the printer closed the connection"));
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, job,
                     [job, socket, left](QAbstractSocket::SocketError e) {
                       // The error comes before disconnected, so answering here would turn a
                       // delivered label into a failure. With bytes left, it is one, and the
                       // socket's own text is reported.
                       if (e == QAbstractSocket::RemoteHostClosedError && *left <= 0) {
                         return; // it took everything and hung up: disconnected follows
                       }
                       job->finish(socket->errorString());
                     });
    socket->connectToHost(target_.host, static_cast<quint16>(target_.port));
  }

  [[nodiscard]] QString describe() const override { return target_.describe(); }

private:
  LabelPrinterTarget target_;
  TimerFactory &timers_;
  int timeoutMs_;
};

class CupsPrinter final : public LabelPrinter {
public:
  CupsPrinter(LabelPrinterTarget target, TimerFactory &timers, int timeoutMs)
      : target_(std::move(target)), timers_(timers), timeoutMs_(timeoutMs) {}

  // Feeds the ZPL to lp on its standard input; the raw option has CUPS pass it on unconverted.
  // Success means that lp ended with 0, so the queue took the label, which may print later.
  void print(const QByteArray &zpl, std::function<void(const QString &)> done) override {
    auto *job = new Job(timers_, timeoutMs_, std::move(done));
    auto *lp = new QProcess(job);
    job->onTimeout = [lp] { lp->kill(); };
    QObject::connect(lp, &QProcess::started, job, [lp, zpl] {
      lp->write(zpl);
      // lp reads to the end of its input, so it would wait until the deadline without this. Qt
      // closes the channel only after the data written above has gone out.
      lp->closeWriteChannel();
    });
    QObject::connect(
        lp, &QProcess::finished, job, [job, lp](int code, QProcess::ExitStatus status) {
          // The exit code means something only after a normal exit, so both are tested.
          if (status == QProcess::NormalExit && code == 0) {
            job->finish(QString());
            return;
          }
          const QString said = oneLine(QString::fromLocal8Bit(lp->readAllStandardError()));
          job->finish(said.isEmpty() ? QStringLiteral("lp ended with exit status %1").arg(code)
                                     : QStringLiteral("lp: %1").arg(said));
        });
    QObject::connect(lp, &QProcess::errorOccurred, job, [job](QProcess::ProcessError e) {
      // A process that fails to start emits no finished, so without this a missing lp would show
      // only as a time-out. Other errors are left to finished or the deadline.
      if (e == QProcess::FailedToStart) {
        job->finish(QStringLiteral("lp cannot be started (Debian's cups-client has it)"));
      }
    });
    // Arguments as a list: the queue is one argument whatever it holds, and no shell sees it.
    lp->start(QStringLiteral("lp"),
              {QStringLiteral("-d"), target_.queue, QStringLiteral("-o"), QStringLiteral("raw")});
  }

  [[nodiscard]] QString describe() const override { return target_.describe(); }

private:
  LabelPrinterTarget target_;
  TimerFactory &timers_;
  int timeoutMs_;
};

} // namespace

// The target is copied, but timers is kept by reference and has to outlive the printer.
std::unique_ptr<LabelPrinter> makeLabelPrinter(const LabelPrinterTarget &target,
                                               TimerFactory &timers, int timeoutMs) {
  if (target.kind == LabelPrinterTarget::Kind::Cups) {
    return std::make_unique<CupsPrinter>(target, timers, timeoutMs);
  }
  return std::make_unique<TcpPrinter>(target, timers, timeoutMs);
}

} // namespace ssi::production
