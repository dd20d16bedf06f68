// The least a Qt program that talks to a serial port pays to start and exit: the libraries of Qt
// Core and Qt SerialPort loaded and a QCoreApplication made, nothing else. cli_write_bench.sh
// times it beside `ssi-cli write`, whose goal leaves only a small allowance over the wire time.
#include <QCoreApplication>
#include <QSerialPort>

int main(int argc, char **argv) {
  const QCoreApplication app(argc, argv);
  if (argc > 1) {
    const QSerialPort port; // keeps Qt SerialPort among the libraries loaded at start
  }
  return 0;
}
