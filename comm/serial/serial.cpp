// Serial ports: raw termios devices with a receive and a send thread each.

#include "comm/serial/serial.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Opens a serial device in raw mode and serves it with two threads that report to the owner
// through one callback. The receive thread passes on each burst of bytes and signals a frame end
// once the line has been quiet for the gap. Sending goes through a queue of one frame: uart_send
// puts it there, and the send thread writes it, waits for the line to drain and then removes it.
// Opening and queueing run under uartMutex; closing sets the stop event both threads poll, joins
// them and then frees what they used.
constexpr uint32_t kBaudTable[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};
constexpr const char* kParityNames[] = {"none", "even", "odd", nullptr};
constexpr const char* kStopBitsNames[] = {"1", "1,5", "2", nullptr};

struct SpeedRow {
  uint32_t baud;
  speed_t code;
};
constexpr SpeedRow kSpeeds[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

constexpr uint32_t kIdleWaitUs = 100000;
// A read that returns fewer bytes than this ends the burst, since the driver had no more to give.
constexpr uint32_t kChunk = 16;
constexpr uint32_t kQueueWaitMs = 100;

bool text_is(const char* text, const char* want) { return text != nullptr && std::strcmp(text, want) == 0; }

tcflag_t char_size(uint32_t data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// Runs on the port's receive or send thread. Bytes handed over belong to port->rx, which is reset
// for the next burst, so the callback must copy what it wants to keep.
void notify(UartPort* port, uint32_t event, uint32_t length, const uint8_t* data) {
  UartEvent ev{event, length, data};
  if (port->callback != nullptr) port->callback(&ev, port->user);
}

void* uart_recv_thread(void* arg) {
  auto* port = static_cast<UartPort*>(arg);
  bool receiving = false;
  while (!os_event_test(&port->stop)) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(port->fd, &set);
    const uint32_t wait_us = receiving ? port->gap_us + 1000 : kIdleWaitUs;
    timeval tv{static_cast<time_t>(wait_us / 1000000), static_cast<suseconds_t>(wait_us % 1000000)};
    const int ready = select(port->fd + 1, &set, nullptr, nullptr, &tv);
    if (ready > 0) {
      (void)os_buf_set(&port->rx, nullptr, 0);  // emptying cannot fail
      uint8_t chunk[kChunk];
      for (;;) {
        const ssize_t n = read(port->fd, chunk, kChunk);
        if (n <= 0) break;
        if (!os_buf_append(&port->rx, chunk, static_cast<uint32_t>(n))) break;
        if (static_cast<uint32_t>(n) < kChunk) break;
      }
      uint32_t count = 0;
      const uint8_t* bytes = os_buf_unread(&port->rx, &count);
      if (count == 0) {
        // Readable without bytes: the device went away. Wait instead of
        // spinning; the port stays open until its channel closes it.
        os_event_wait(&port->stop, kQueueWaitMs);
        continue;
      }
      notify(port, kUartEvData, count, bytes);
      receiving = true;
    } else if (receiving) {
      (void)os_buf_set(&port->rx, nullptr, 0);  // emptying cannot fail
      notify(port, kUartEvFrameEnd, 0, nullptr);
      receiving = false;
    }
  }
  return nullptr;
}

// Reads the modem lines first and changes RTS alone, so the others, such as DTR, keep their state.
// If they cannot be read, nothing is written.
void set_rts(int fd, bool on) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) return;
  if (on)
    lines |= TIOCM_RTS;
  else
    lines &= ~TIOCM_RTS;
  ioctl(fd, TIOCMSET, &lines);
}

void* uart_send_thread(void* arg) {
  auto* port = static_cast<UartPort*>(arg);
  while (!os_event_test(&port->stop)) {
    uint32_t want = 0;
    // A zero length answers the payload's length and leaves it queued.
    if (os_queue_get(port->send_queue, nullptr, nullptr, &want, kQueueWaitMs, nullptr) == 0) continue;
    notify(port, kUartEvSendStart, want, nullptr);
    uint8_t* frame = nullptr;
    const uint32_t length = os_queue_head_size(port->send_queue, &frame, nullptr);
    if (port->rts) set_rts(port->fd, true);
    if (frame != nullptr && length > 0) {
      // A failed write is not reported: the send-done event follows all the same.
      [[maybe_unused]] const ssize_t n = write(port->fd, frame, length);
      tcdrain(port->fd);
    }
    if (port->rts) set_rts(port->fd, false);
    (void)os_queue_get(port->send_queue, nullptr, nullptr, nullptr, 0, nullptr);  // drops the frame it wrote
    notify(port, kUartEvSendDone, length, nullptr);
  }
  return nullptr;
}

[[nodiscard]] UartPort* uart_open_port(const char* device, UartCallback callback, void* user,
                                       const UartSettings* settings, int32_t* error) {
  auto fail = [error](int32_t code) -> UartPort* {
    if (error != nullptr) *error = code;
    return nullptr;
  };
  if (settings == nullptr || device == nullptr) return fail(kUartNoDevice);
  auto* port = static_cast<UartPort*>(std::calloc(1, sizeof(UartPort)));
  if (port == nullptr) return fail(kUartNoMemory);
  port->fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port->fd < 0) {
    std::free(port);
    return fail(kUartNoDevice);
  }
  fcntl(port->fd, F_SETFL, 0);
  tcflush(port->fd, TCIOFLUSH);
  port->callback = callback;
  port->user = user;

  termios tio;
  uart_termios_build(settings, &tio);
  if (tcsetattr(port->fd, TCSANOW, &tio) != 0) {
    close(port->fd);
    std::free(port);
    return fail(kUartBadSettings);
  }

  port->gap_us = uart_gap_us(settings);
  port->rts = settings->rts;
  os_buf_init(&port->rx, 0);
  port->send_queue = os_queue_new(1, 0);
  (void)os_event_init(&port->stop, 0);  // cannot fail: a default mutex and a monotonic condition
  if (port->send_queue == nullptr) {
    os_event_destroy(&port->stop);
    close(port->fd);
    std::free(port);
    return fail(kUartNoMemory);
  }
  port->recv_thread = os_thread_start("SerialThrRecv", kOsStack512, os_prio_max(), uart_recv_thread, port);
  port->send_thread = os_thread_start("SerialThrSend", kOsStack512, os_prio_max(), uart_send_thread, port);
  if (error != nullptr) *error = kUartOk;
  return port;
}

[[nodiscard]] uint8_t uart_write(UartPort* port, const uint8_t* bytes, uint32_t length) {
  if (port == nullptr || port->send_queue == nullptr || bytes == nullptr || length == 0) return 0;
  // One frame at a time: it stays queued until it has left the line.
  if (os_queue_count(port->send_queue) != 0) return 0;
  return os_queue_put(port->send_queue, bytes, length, nullptr, 0, nullptr);
}

// Must run on a thread other than the port's own two, as it joins them. Queue, buffer and
// descriptor are released after the joins, when neither thread can touch them.
void uart_close_port(UartPort* port) {
  os_event_set(&port->stop);
  // Each thread leaves within its 100 ms or frame-gap wait. A joined thread
  // is gone, so it is not cancelled afterwards.
  if (port->recv_thread != 0) os_thread_join(port->recv_thread);
  if (port->send_thread != 0) os_thread_join(port->send_thread);
  os_event_destroy(&port->stop);
  os_buf_free(&port->rx);
  os_queue_close(&port->send_queue);
  os_queue_wait_closed();
  close(port->fd);
  std::free(port);
}

}  // namespace

void uart_mutex_init() {
  static bool done = false;
  if (done) return;
  (void)os_mutex_init(&uartMutex);  // a failed init leaves the mutex as its static initialiser made it
  done = true;
}

UartPort* uart_open(const char* device, UartCallback callback, void* user, const UartSettings* settings,
                    int32_t* error) {
  OsMutexGuard lock(&uartMutex);
  return uart_open_port(device, callback, user, settings, error);
}

uint8_t uart_send(UartPort* port, const uint8_t* bytes, uint32_t length) {
  OsMutexGuard lock(&uartMutex);
  return uart_write(port, bytes, length);
}

uint8_t uart_close(UartPort** holder) {
  if (holder == nullptr || *holder == nullptr) return 0;
  UartPort* port = *holder;
  *holder = nullptr;
  // The threads are joined without uartMutex: a callback that sends at that
  // moment would otherwise wait on the lock the close holds.
  {
    OsMutexGuard lock(&uartMutex);
    os_event_set(&port->stop);
  }
  uart_close_port(port);
  return 1;
}

// Index 7 gives 115200; an index of 10 or more falls back to the first entry, 1200.
uint32_t uart_baud_by_index(uint8_t index) {
  return index < std::size(kBaudTable) ? kBaudTable[index] : kBaudTable[0];
}

// The bound of 3 keeps the closing nullptr, which str_table_index needs as its end mark, from
// being returned as a name.
const char* uart_parity_name(uint8_t index) { return index < 3 ? kParityNames[index] : kParityNames[0]; }

const char* uart_stopbits_name(uint8_t index) { return index < 3 ? kStopBitsNames[index] : kStopBitsNames[0]; }

int32_t str_table_index(const char* const* table, const char* text) {
  if (table == nullptr || text == nullptr) return -1;
  for (int32_t i = 0; table[i] != nullptr; ++i)
    if (std::strcmp(table[i], text) == 0) return i;
  return -1;
}

uint32_t uart_speed_code(uint32_t baud) {
  for (const SpeedRow& row : kSpeeds)
    if (row.baud == baud) return row.code;
  return B115200;
}

void uart_termios_build(const UartSettings* settings, termios* tio) {
  // All flags start at zero, which leaves echo, line editing, character translation and flow
  // control off.
  std::memset(tio, 0, sizeof(*tio));
  const speed_t speed = uart_speed_code(settings->baud);
  cfsetispeed(tio, speed);
  cfsetospeed(tio, speed);
  tio->c_cflag |= CLOCAL | CREAD | char_size(settings->data_bits);
  // "1,5" cannot be had here and gives one stop bit.
  if (text_is(settings->stop_bits, "2")) tio->c_cflag |= CSTOPB;
  if (text_is(settings->parity, "even")) tio->c_cflag |= PARENB;
  // PARENB alone means even parity; PARODD turns it into odd. Any other text, or null, leaves
  // parity off.
  if (text_is(settings->parity, "odd")) tio->c_cflag |= PARENB | PARODD;
  tio->c_cc[VMIN] = 0;
  tio->c_cc[VTIME] = 0;
}

// A character counts as its data bits plus two, and one more for "2" stop bits. With 8 data bits,
// "1" stop bit, 4 gap characters and 9600 baud: 10 * 4 * 1000000 / 9600 = 4166 us. The product is
// formed in 64 bits, and a zero baud returns 0 before the division.
uint32_t uart_gap_us(const UartSettings* settings) {
  if (settings == nullptr || settings->baud == 0) return 0;
  const uint64_t bits = settings->data_bits + 2 + (text_is(settings->stop_bits, "2") ? 1 : 0);
  return static_cast<uint32_t>(bits * settings->gap_chars * 1000000ull / settings->baud);
}
