// Serial ports on a pty pair made by socat: the test holds one end as the
// line's far side.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "comm/serial/serial.h"
#include "support/pty.h"
#include "support/wait.h"

namespace serialtest {
namespace {

using support::PtyPair;
using support::wait_for;

// Positions 10 and 11 lie past the ten listed speeds and answer 1200, the entry at position 0, so
// an index just beyond the list still gives a usable speed.
TEST(SerialSettings, VocabularyTables) {
  const uint32_t bauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 1200, 1200};
  for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(uart_baud_by_index(i), bauds[i]) << int(i);
  EXPECT_STREQ(uart_parity_name(1), "even");
  EXPECT_STREQ(uart_parity_name(2), "odd");
  EXPECT_STREQ(uart_parity_name(3), "none");
  EXPECT_STREQ(uart_stopbits_name(1), "1,5");
  EXPECT_STREQ(uart_stopbits_name(3), "1");
  // No length is passed to the lookup, so the closing nullptr marks the end of the table. An
  // absent word such as "mark" answers -1, which callers must tell apart from position 0.
  const char* const table[] = {"none", "even", "odd", nullptr};
  EXPECT_EQ(str_table_index(table, "odd"), 2);
  EXPECT_EQ(str_table_index(table, "mark"), -1);
}

// The gap is characters times bits per character over the speed, rounded down. At 9600 with 8 data
// bits and one stop bit a character is 10 bits with its start bit, so 4 characters take 40 / 9600
// s = 4166 us. Stop "2" makes it 44 bits and 4583 us, while "1,5" counts like "1". Zero characters
// give no gap.
TEST(SerialSettings, FrameGapInMicroseconds) {
  struct Case {
    uint32_t baud, bits;
    const char* stop;
    uint16_t chars;
    uint32_t gap_us;
  };
  for (const Case& c : {Case{9600, 8, "1", 4, 4166}, Case{9600, 8, "1,5", 4, 4166}, Case{9600, 8, "2", 4, 4583},
                        Case{115200, 7, "1", 35, 2734}, Case{1200, 8, "1", 0, 0}}) {
    UartSettings s{c.baud, c.bits, "none", c.stop, c.chars, 0};
    EXPECT_EQ(uart_gap_us(&s), c.gap_us) << c.baud << " " << c.stop;
  }
}

TEST(SerialPort, OpenFailuresAndEmptyClose) {
  UartSettings s{9600, 8, "none", "1", 4, 0};
  int32_t error = 1;
  EXPECT_EQ(uart_open("/nonexistent/tty", nullptr, nullptr, &s, &error), nullptr);
  EXPECT_EQ(error, kUartNoDevice);
  // A regular file opens but takes no terminal settings.
  char path[] = "/tmp/tarvend_not_a_tty_XXXXXX";
  // mkstemp rewrites the X's in place, so the path must be a writable array; only the name is
  // needed afterwards.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(uart_open(path, nullptr, nullptr, &s, &error), nullptr);
  EXPECT_EQ(error, kUartBadSettings);
  unlink(path);
  UartPort* none = nullptr;
  EXPECT_EQ(uart_close(&none), 0);
  EXPECT_EQ(uart_close(nullptr), 0);
  EXPECT_EQ(uart_send(nullptr, reinterpret_cast<const uint8_t*>("x"), 1), 0);
}

// Filled by record while the test thread polls, so both vectors are touched only with m held.
struct Seen {
  std::mutex m;
  std::vector<UartEvent> events;
  std::vector<uint8_t> bytes;
};

void record(UartEvent* ev, void* user) {
  auto* seen = static_cast<Seen*>(user);
  std::lock_guard<std::mutex> lock(seen->m);
  // The data pointer is dropped and the bytes are copied below, so nothing here depends on the
  // port's buffer after the callback returns.
  seen->events.push_back(UartEvent{ev->event, ev->length, nullptr});
  if (ev->event == kUartEvData) seen->bytes.insert(seen->bytes.end(), ev->data, ev->data + ev->length);
}

class SerialPty : public ::testing::Test {
 protected:
  void SetUp() override {
    os_event_reset(&evnCompletion);
    uart_mutex_init();
    ASSERT_TRUE(pty_.open()) << "socat pty pair";
    far_ = ::open(pty_.far().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far_, 0);
    // Raw mode lets the binary bytes through unchanged. With the usual terminal settings, 3 could
    // be taken as an interrupt character, 10 could be sent as CR LF, and input could be held until
    // a line ends.
    termios raw{};
    tcgetattr(far_, &raw);
    cfmakeraw(&raw);
    tcsetattr(far_, TCSANOW, &raw);
  }
  void TearDown() override {
    // Closing comes before seen_ is destroyed, since the port holds its address. A test that
    // already closed the port left port_ null, which makes this call harmless.
    uart_close(&port_);
    if (far_ >= 0) close(far_);
  }
  // The limit ms applies to each poll, not to the whole read. The result is shorter than want on a
  // timeout and may be longer, as a read takes up to 64 bytes.
  std::vector<uint8_t> read_far(size_t want, int ms) {
    std::vector<uint8_t> got;
    while (got.size() < want) {
      pollfd p{far_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      uint8_t buf[64];
      const ssize_t n = read(far_, buf, sizeof(buf));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  // Takes seen_.m, which is not recursive, so tests call this before they lock it themselves.
  uint32_t count(uint32_t event) {
    std::lock_guard<std::mutex> lock(seen_.m);
    uint32_t n = 0;
    for (const UartEvent& e : seen_.events) n += e.event == event;
    return n;
  }

  PtyPair pty_;
  int far_ = -1;
  UartPort* port_ = nullptr;
  Seen seen_;
};

// A pty keeps only the speed of what it is given, so the port's open is
// checked for that and the rest of the record on its own.
TEST_F(SerialPty, OpenAppliesTheSpeed) {
  UartSettings s{19200, 7, "odd", "2", 4, 0};
  int32_t error = 1;
  port_ = uart_open(pty_.near().c_str(), record, &seen_, &s, &error);
  ASSERT_NE(port_, nullptr);
  EXPECT_EQ(error, kUartOk);
  termios t{};
  ASSERT_EQ(tcgetattr(port_->fd, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(fcntl(port_->fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor blocks after the open";
  EXPECT_NE(fcntl(port_->fd, F_GETFD) & FD_CLOEXEC, 0) << "a relaunch must not inherit the port";
  EXPECT_EQ(uart_close(&port_), 1);
  EXPECT_EQ(port_, nullptr);
}

// Covers the fallbacks too: 9 data bits become CS8, "1,5" sets no second stop bit, "space" sets no
// parity, and 14400 ends up as B115200.
TEST(SerialSettings, TermiosRecord) {
  struct Case {
    UartSettings s;
    tcflag_t size;
    tcflag_t parity;
    bool two_stop;
    speed_t speed;
  };
  for (const Case& c : {Case{{19200, 7, "odd", "2", 4, 0}, CS7, PARENB | PARODD, true, B19200},
                        Case{{9600, 9, "even", "1,5", 4, 0}, CS8, PARENB, false, B9600},
                        Case{{921600, 6, "none", "1", 4, 0}, CS6, 0, false, B921600},
                        Case{{14400, 5, "space", "1", 4, 0}, CS5, 0, false, B115200}}) {
    SCOPED_TRACE(c.s.baud);
    // Left uninitialised, so the checks for zero flags below rely on uart_termios_build writing
    // those fields itself.
    termios t;
    uart_termios_build(&c.s, &t);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
  }
}

TEST_F(SerialPty, BurstThenFrameEnd) {
  UartSettings s{9600, 8, "none", "1", 4, 0};
  port_ = uart_open(pty_.near().c_str(), record, &seen_, &s, nullptr);
  ASSERT_NE(port_, nullptr);
  std::vector<uint8_t> burst(20);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(write(far_, burst.data(), burst.size()), 20);
  ASSERT_TRUE(wait_for([&] { return count(kUartEvFrameEnd) == 1; }, 2000));
  std::lock_guard<std::mutex> lock(seen_.m);
  // The burst may arrive in several data events, so the joined bytes are compared rather than the
  // number of events.
  EXPECT_EQ(seen_.bytes, burst);
  EXPECT_EQ(seen_.events.back().event, kUartEvFrameEnd);
  EXPECT_EQ(seen_.events.back().length, 0u);
}

TEST_F(SerialPty, SendWritesTheFrameBetweenStartAndDone) {
  UartSettings s{9600, 8, "none", "1", 4, 1};  // RTS control on a pty is a no-op
  port_ = uart_open(pty_.near().c_str(), record, &seen_, &s, nullptr);
  ASSERT_NE(port_, nullptr);
  const std::vector<uint8_t> frame{1, 3, 0, 0x64, 0, 0x0A, 0x84, 0x12};
  ASSERT_EQ(uart_send(port_, frame.data(), static_cast<uint32_t>(frame.size())), 1);
  EXPECT_EQ(read_far(frame.size(), 2000), frame);
  ASSERT_TRUE(wait_for([&] { return count(kUartEvSendDone) == 1; }, 2000));
  std::lock_guard<std::mutex> lock(seen_.m);
  ASSERT_GE(seen_.events.size(), 2u);
  EXPECT_EQ(seen_.events[0].event, kUartEvSendStart);
  EXPECT_EQ(seen_.events[0].length, frame.size());
  EXPECT_EQ(seen_.events[1].event, kUartEvSendDone);
  EXPECT_EQ(seen_.events[1].length, frame.size());
}

}  // namespace
}  // namespace serialtest
