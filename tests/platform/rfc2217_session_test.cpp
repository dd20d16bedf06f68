// The Telnet and COM-PORT-OPTION bytes of a network port, without a network.
#include "platform/rfc2217_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace ssi::rfc2217;

namespace {

// What ser2net 4.3 sends first on a telnet(rfc2217) accepter: WILL SGA, DO SGA, WILL ECHO,
// DONT ECHO, DO BINARY, WILL BINARY, DO COM-PORT-OPTION.
const Bytes kServerHello = {0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE,
                            0x01, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C};

// Our answers to it: DO SGA, WILL SGA, DONT ECHO, then the line settings at 9600 bit/s 8N1 with
// DTR on and RTS off.
const Bytes kHelloReply = {0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x03, 0xFF, 0xFE, 0x01, // options
                           0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x25, 0x80, 0xFF,
                           0xF0,                                      // SET-BAUDRATE 9600
                           0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0,  // SET-DATASIZE 8
                           0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0,  // SET-PARITY none
                           0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0,  // SET-STOPSIZE 1
                           0xFF, 0xFA, 0x2C, 0x05, 0x08, 0xFF, 0xF0,  // DTR on
                           0xFF, 0xFA, 0x2C, 0x05, 0x0C, 0xFF, 0xF0}; // RTS off

// The server's answers (command + 100), after a modem state notification nobody asked for.
const Bytes kSettingsAnswers = {0xFF, 0xFA, 0x2C, 0x6B, 0x00, 0xFF, 0xF0,                   //
                                0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0, //
                                0xFF, 0xFA, 0x2C, 0x66, 0x08, 0xFF, 0xF0,                   //
                                0xFF, 0xFA, 0x2C, 0x67, 0x01, 0xFF, 0xF0,                   //
                                0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0};

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Received {
  Bytes data;
  Bytes reply;
};

// Feeds the stream in two reads split at `at`.
Received feedSplit(Session &s, const Bytes &stream, std::size_t at) {
  Received r;
  s.receive(stream.data(), at, r.data, r.reply);
  s.receive(stream.data() + at, stream.size() - at, r.data, r.reply);
  return r;
}

Received feed(Session &s, const Bytes &stream) { return feedSplit(s, stream, stream.size()); }

// A session past the opening: options agreed, settings answered.
Session readySession() {
  Session s;
  (void)s.start(9600);
  feed(s, kServerHello);
  feed(s, kSettingsAnswers);
  return s;
}

TEST(Rfc2217Session, OpensWithBinaryBothWaysAndTheComPortOption) {
  Session s;
  EXPECT_EQ(s.start(9600), (Bytes{0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x2C}));
  EXPECT_FALSE(s.ready());
}

// Wherever the reads split the server's opening and answers, the replies are the same, no
// command reaches the data, and the session is ready once the last answer is in.
TEST(Rfc2217Session, OpeningNegotiationSplitAnywhere) {
  const Bytes stream = kServerHello + kSettingsAnswers;
  for (std::size_t at = 0; at <= stream.size(); ++at) {
    Session s;
    (void)s.start(9600);
    const Received r = feedSplit(s, stream, at);
    EXPECT_EQ(r.reply, kHelloReply) << "split at " << at;
    EXPECT_TRUE(r.data.empty()) << "split at " << at;
    EXPECT_TRUE(s.ready()) << "split at " << at;
    EXPECT_EQ(s.error(), "") << "split at " << at;
  }
}

TEST(Rfc2217Session, NotReadyUntilEverySettingIsAnswered) {
  Session s;
  (void)s.start(9600);
  feed(s, kServerHello);
  const Bytes withoutStopSize(kSettingsAnswers.begin(), kSettingsAnswers.end() - 7);
  feed(s, withoutStopSize);
  EXPECT_FALSE(s.ready());
  feed(s, Bytes(kSettingsAnswers.end() - 7, kSettingsAnswers.end()));
  EXPECT_TRUE(s.ready());
}

// Doubled 0xFF is one data byte; commands and subnegotiations in the middle of data are taken
// out, split across reads or not.
TEST(Rfc2217Session, DataKeepsOnlyDataBytes) {
  const Bytes stream = {'A',  0xFF, 0xFF, 'B', 0xFF, 0xF1, 'C',  0xFF, 0xFA, 0x2C, 0x6B, 0xFF,
                        0xFF, 0xFF, 0xF0, 'D', 0xFF, 0xFB, 0x01, 'E',  0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes data = {'A', 0xFF, 'B', 'C', 'D', 'E', 0xFF, 0xFF};
  for (std::size_t at = 0; at <= stream.size(); ++at) {
    Session s = readySession();
    const Received r = feedSplit(s, stream, at);
    EXPECT_EQ(r.data, data) << "split at " << at;
    EXPECT_EQ(r.reply, (Bytes{0xFF, 0xFE, 0x01})) << "split at " << at; // DONT ECHO
  }
}

TEST(Rfc2217Session, UnknownOptionsAreRefusedAndRefusalsNotAnswered) {
  Session s = readySession();
  // DO 24 (terminal type), WILL 31 (window size), DONT 24, WONT 31.
  const Received r = feed(s, {0xFF, 0xFD, 24, 0xFF, 0xFB, 31, 0xFF, 0xFE, 24, 0xFF, 0xFC, 31});
  EXPECT_EQ(r.reply, (Bytes{0xFF, 0xFC, 24, 0xFF, 0xFE, 31}));
  EXPECT_EQ(s.error(), "");
}

// A subnegotiation cut short by a command other than SE ends there; the command still counts.
TEST(Rfc2217Session, CutShortSubnegotiationGivesWayToTheCommand) {
  Session s = readySession();
  const Received r = feed(s, {0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xFB, 0x01, 'x'});
  EXPECT_EQ(r.reply, (Bytes{0xFF, 0xFE, 0x01}));
  EXPECT_EQ(r.data, (Bytes{'x'}));
}

struct FaultRow {
  const char *name;
  Bytes fromServer; // after the opening, before the answers
  const char *error;
};

TEST(Rfc2217Session, AnswersThatDifferAndRefusedOptionsAreFaults) {
  const FaultRow rows[] = {
      {"speed",
       {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x4B, 0x00, 0xFF, 0xF0},
       "the server runs the line at 19200 bit/s instead of 9600"},
      {"data size", {0xFF, 0xFA, 0x2C, 0x66, 0x07, 0xFF, 0xF0}, "data size 7 instead of 8"},
      {"parity", {0xFF, 0xFA, 0x2C, 0x67, 0x02, 0xFF, 0xF0}, "parity 2 instead of 1"},
      {"stop size", {0xFF, 0xFA, 0x2C, 0x68, 0x02, 0xFF, 0xF0}, "stop size 2 instead of 1"},
      {"com port refused", {0xFF, 0xFE, 0x2C}, "refused the COM-PORT-OPTION"},
      {"binary refused", {0xFF, 0xFE, 0x00}, "refused binary mode"},
      {"binary not sent", {0xFF, 0xFC, 0x00}, "refused to send in binary mode"},
  };
  for (const FaultRow &row : rows) {
    Session s;
    (void)s.start(9600);
    feed(s, kServerHello);
    feed(s, row.fromServer);
    EXPECT_NE(s.error().find(row.error), std::string::npos) << row.name << ": " << s.error();
    feed(s, kSettingsAnswers);
    EXPECT_FALSE(s.ready()) << row.name;
  }
}

TEST(Rfc2217Session, SpeedChangeIsSentAtOnceAndItsAnswerChecked) {
  Session s = readySession();
  EXPECT_TRUE(s.setBaudRate(9600).empty()); // the speed it runs at already
  // 115455 bit/s is 0x0001C2FF: the 0xFF of the value is doubled like any other.
  EXPECT_EQ(s.setBaudRate(115455),
            (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0xFF, 0xFF, 0xFF, 0xF0}));
  EXPECT_FALSE(s.ready());
  feed(s, {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x01, 0xC2, 0xFF, 0xFF, 0xFF, 0xF0});
  EXPECT_TRUE(s.ready());
  EXPECT_EQ(s.error(), "");

  (void)s.setBaudRate(115200);
  feed(s, {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0});
  EXPECT_EQ(s.error(), "the server runs the line at 9600 bit/s instead of 115200");
}

TEST(Rfc2217Session, SpeedChosenBeforeTheOptionIsAgreedGoesWithTheFirstSettings) {
  Session s;
  (void)s.start(9600);
  EXPECT_TRUE(s.setBaudRate(115200).empty());
  const Received r = feed(s, kServerHello);
  const Bytes speed = {0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0};
  EXPECT_NE(std::search(r.reply.begin(), r.reply.end(), speed.begin(), speed.end()), r.reply.end());
}

TEST(Rfc2217Escape, DoublesEveryFF) {
  Bytes out = {0x10};
  const Bytes data = {0x01, 0xFF, 0xFF, 0x02};
  appendEscaped(out, data.data(), data.size());
  EXPECT_EQ(out, (Bytes{0x10, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}));
}

} // namespace
