#pragma once

// Serial ports for the Modbus RTU channels: a raw termios device with a
// receive thread that reports bursts and frame ends, and a send thread that
// writes one queued frame at a time, optionally raising RTS around it.

#include <termios.h>

#include <cstdint>

#include "platform/os_buffer.h"
#include "platform/os_queue.h"
#include "platform/os_thread.h"

struct UartSettings {
  uint32_t baud;       // bit/s
  uint32_t data_bits;  // 5 to 8
  const char* parity;     // "none", "even" or "odd"
  const char* stop_bits;  // "1", "1,5" or "2"
  uint16_t gap_chars;     // frame gap in characters
  uint8_t rts;            // non-zero: RTS raised for each frame sent
};

// Events passed to the owner's callback.
constexpr uint32_t kUartEvData = 1;       // bytes of one receive burst
constexpr uint32_t kUartEvFrameEnd = 2;   // the line stayed quiet for the gap
constexpr uint32_t kUartEvSendStart = 3;  // length only
constexpr uint32_t kUartEvSendDone = 4;   // length only

struct UartEvent {
  uint32_t event;
  uint32_t length;
  const uint8_t* data;
};

using UartCallback = void (*)(UartEvent* event, void* user);

struct UartPort {
  int32_t fd;
  UartCallback callback;
  void* user;
  uint32_t gap_us;
  OsQueue* send_queue;  // payload mode, one frame at most
  OsEvent stop;
  OsThread recv_thread;
  OsThread send_thread;
  uint8_t rts;
  OsBuffer rx;
};

// Open errors.
constexpr int32_t kUartOk = 0;
constexpr int32_t kUartNoMemory = -1;
constexpr int32_t kUartNoDevice = -2;
constexpr int32_t kUartBadSettings = -3;

void uart_mutex_init();
[[nodiscard]] UartPort* uart_open(const char* device, UartCallback callback, void* user, const UartSettings* settings,
                                  int32_t* error);
// 1 queued, 0 refused (no port, or a frame still waiting or on the line).
[[nodiscard]] uint8_t uart_send(UartPort* port, const uint8_t* bytes, uint32_t length);
// 1 closed, 0 when the holder was empty; the holder is emptied first.
uint8_t uart_close(UartPort** holder);

// Settings vocabulary.
uint32_t uart_baud_by_index(uint8_t index);
const char* uart_parity_name(uint8_t index);
const char* uart_stopbits_name(uint8_t index);
// Index of the first entry equal to text in a table ending with nullptr; -1 when none.
int32_t str_table_index(const char* const* table, const char* text);
// The termios speed for a rate; B115200 for any rate not in the table.
uint32_t uart_speed_code(uint32_t baud);
// The raw termios record for the settings: no processing, VMIN and VTIME 0.
void uart_termios_build(const UartSettings* settings, termios* tio);
// Frame gap in microseconds for the settings.
uint32_t uart_gap_us(const UartSettings* settings);
