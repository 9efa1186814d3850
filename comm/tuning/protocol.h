#pragma once

// The tuning link: the binary frames the engineering tool speaks, the
// dispatcher that executes them and the builders of replies and notices.
//
// Frame, both directions, multi-byte fields little-endian:
//   [0] 0x33  [1] L  [2] command  [3] sequence  [4..L+1] body
// L counts the bytes after itself, so a frame is L + 2 <= 257 bytes.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/value.h"

struct ExsysNotice;
struct ExsysTuningHooks;

constexpr uint8_t kTuningStart = 0x33;
constexpr uint16_t kTuningMaxFrame = 257;
constexpr uint16_t kTuningHeader = 4;  // start, L, command, sequence

// Codes answered in result frames.
constexpr uint8_t kTuningOk = 0;
constexpr uint8_t kTuningUnknownCommand = 3;
constexpr uint8_t kTuningFileEmpty = 4;
constexpr uint8_t kTuningFileReadFailed = 5;
constexpr uint8_t kTuningSizeMismatch = 8;
constexpr uint8_t kTuningFileTooLarge = 9;
constexpr uint8_t kTuningNotWritable = 12;
constexpr uint8_t kTuningNotReadable = 13;
constexpr uint8_t kTuningBadLength = 25;
constexpr uint8_t kTuningNoProjectInfo = 33;

// Results of tuning_dispatch besides the code of the last frame.
constexpr uint8_t kTuningIncomplete = 1;
constexpr uint8_t kTuningBadStart = 0xFF;
constexpr uint8_t kTuningNoMemory = 0xFD;
constexpr uint8_t kTuningCritical = 0x80;  // bit 7: a hook failed, dispatch stopped

// tuning_send when no session is active.
constexpr uint8_t kTuningNotSent = 0x80;

// Upload chunk sizes: the first chunk frame has 15 header bytes, the later
// ones 11, so both stay within 255 bytes.
constexpr uint16_t kTuningFirstUploadChunk = 240;
constexpr uint16_t kTuningNextUploadChunk = 244;

// Project information must fit one frame behind its 8 header bytes.
constexpr uint32_t kTuningMaxProjectInfo = kTuningMaxFrame - 8;

// The functions through which the protocol reaches the rest of the system.
struct TuningHooks {
  // Hands whole frames (one or a run of them) to the tool without waiting;
  // length 0 only pushes out what still waits. The write's outcome is not
  // reported.
  int32_t (*send)(uint16_t length, const uint8_t* frame);
  // Without a buffer sets *size to the stored file's size. With a buffer,
  // *size holds the buffer's room on entry: the file is read only when it
  // fits, and *size is set to the bytes read.
  uint8_t (*read_file)(uint16_t type, uint32_t* size, uint8_t* buffer);
  uint8_t (*write_file)(uint16_t type, uint32_t length, const uint8_t* data);
  uint32_t (*max_file_size)();
  uint8_t (*restart)();
  uint8_t (*set_trace_mode)(uint8_t sequence, uint8_t request, uint32_t argument);
  uint8_t (*prep_con)(uint8_t sequence, uint16_t link_id, uint8_t set, uint8_t options,
                      uint16_t quality_mask);
  uint8_t (*forced_con)(uint8_t sequence, uint16_t link_id, uint8_t mode, CompactValue value);
  uint8_t (*tag_param)(uint8_t sequence, uint16_t tag_id, uint8_t index, uint8_t write,
                       CompactValue value);
  uint8_t (*get_trace_mode)();
  uint8_t (*config_ctrl)(uint8_t command);
  int32_t (*project_info)(uint32_t* size, const uint8_t** info);
  int32_t (*close_client)();
};

// The one file transfer in progress, download or upload. A download is
// under way while there is a buffer and no chunk has been sent; an upload
// always notes the chunk it sent.
struct TuningTransfer {
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t total = 0;
  uint32_t position = 0;
  uint16_t last_chunk = 0;
  uint16_t file = 0;
};

// The link's process-wide state; the dispatcher and the transfer belong to
// the socket event thread, the flags are read by every sender.
struct TuningSession {
  TuningHooks hooks{};
  TuningTransfer xfer;
  std::atomic<uint8_t> active{0};
  std::atomic<uint8_t> silent_ticks{0};
  uint8_t tuning_only = 0;
};

extern TuningSession tuning_session;

// Stores the hooks and marks the session inactive.
void tuning_set_hooks(const TuningHooks& hooks);

// Frees the transfer buffer and zeroes the transfer.
void tuning_xfer_reset();

// Executes every complete frame at the front of bytes; consumed is set to
// the length of the frames executed. Answers 1 for a trailing incomplete
// frame, 0xFF for a bad start byte, 0xFD when out of memory, a hook's code
// with bit 7 set (that frame not consumed), else the last frame's code.
[[nodiscard]] uint8_t tuning_dispatch(uint16_t length, const uint8_t* bytes, uint16_t& consumed);

// Hands one whole frame to the send hook while a session is active; frames
// of concurrent senders never interleave. 0x80 when no session is active.
[[nodiscard]] uint8_t tuning_send(uint16_t length, const uint8_t* frame);

// Builders: each makes one frame and sends it with tuning_send.
[[nodiscard]] uint8_t tuning_send_result(uint8_t sequence, uint8_t code);
[[nodiscard]] uint8_t tuning_ack_chunk(uint8_t sequence);
[[nodiscard]] uint8_t tuning_notify_value(uint16_t link_id, uint8_t forced, const Value& value);
// A run of value notices, each the bytes tuning_notify_value sends, in order,
// handed to the send hook in blocks of many frames; count 0 only pushes out
// what still waits. 0x80 when no session is active or a block was refused.
[[nodiscard]] uint8_t tuning_notify_values(const ExsysNotice* notices, uint32_t count);
[[nodiscard]] uint8_t tuning_notify_trace_element(uint16_t element_id);
[[nodiscard]] uint8_t tuning_reply_tag_param(uint8_t sequence, uint16_t tag_id, uint8_t index, CompactValue value);
[[nodiscard]] uint8_t tuning_reply_prep_con(uint8_t sequence, uint16_t link_id, uint8_t options, uint16_t quality_mask);
[[nodiscard]] uint8_t tuning_reply_forced_con(uint8_t sequence, uint16_t link_id, CompactValue value, uint8_t forced);
[[nodiscard]] uint8_t tuning_notify_trace_paused(uint8_t sequence, uint16_t element_id);

// The builders above as the execution tasks' tuning hooks.
const ExsysTuningHooks& tuning_exsys_hooks();
