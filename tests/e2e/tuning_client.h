#pragma once

// A small engineering-tool side of the tuning link over 127.0.0.1, with
// bounded waits. Frames: [0] 0x33 [1] L [2] command [3] sequence [4..] body.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct TuningFrame {
  uint8_t command = 0;
  uint8_t sequence = 0;
  std::vector<uint8_t> body;  // the bytes after the sequence

  uint8_t u8(size_t at) const { return at < body.size() ? body[at] : 0; }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(u8(at) | u8(at + 1) << 8); }
  uint32_t u32(size_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }
};

// Result frames: {0x33, 3, 7 when the code is 0 else 6, seq, code}.
inline constexpr uint8_t kTcResultOk = 7;
inline constexpr uint8_t kTcResultError = 6;
inline constexpr uint8_t kTcChunkAck = 5;

class TuningClient {
 public:
  TuningClient() = default;
  ~TuningClient() { close(); }
  TuningClient(const TuningClient&) = delete;
  TuningClient& operator=(const TuningClient&) = delete;

  // Connects, retrying until the port answers or timeout_ms has passed.
  bool connect(uint16_t port, int timeout_ms);
  void close();

  bool send(uint8_t command, uint8_t sequence, std::span<const uint8_t> body = {});
  // The next frame, or none at the deadline or when the peer closed.
  std::optional<TuningFrame> next(int timeout_ms);
  // The next frame with that command; frames of other commands are skipped.
  std::optional<TuningFrame> wait_for(uint8_t command, int timeout_ms);
  // The code of the next result frame (command 6 or 7), -1 on none.
  int wait_result(int timeout_ms);
  // Sends a request and answers the first reply with reply_command.
  std::optional<TuningFrame> ask(uint8_t command, std::span<const uint8_t> body, uint8_t reply_command,
                                 int timeout_ms);

  // Downloads a whole file (commands 1 and 4); answers the final result code, -1 on none.
  int download(uint16_t file_type, std::span<const uint8_t> data, int timeout_ms);
  // Run state of the device status (command 30): 1 tuning only, 2 normal,
  // 3 new project not started, 4 on trial; -1 on no answer.
  int run_state(int timeout_ms);
  // Size of the project information (command 27), -1 on no answer or none.
  int64_t project_info_size(int timeout_ms);
  // Reads constant number of tag (command 21 -> 23): its raw word, or none.
  std::optional<uint32_t> read_param(uint16_t tag, uint8_t number, int timeout_ms);
  // Writes a uint constant (command 22); answers the result code, -1 on none.
  int write_param(uint16_t tag, uint8_t number, uint32_t value, int timeout_ms);

 private:
  int fd_ = -1;
  uint8_t sequence_ = 0;
  std::vector<uint8_t> rx_;
};
