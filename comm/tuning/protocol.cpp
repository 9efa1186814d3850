#include "comm/tuning/protocol.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <new>
#include <span>

#include "core/byte_cursor.h"
#include "core/exsys.h"
#include "core/log.h"
#include "core/project_image.h"
#include "core/storage.h"
#include "core/sys_trial.h"
#include "platform/os_thread.h"
#include "platform/os_time.h"

TuningSession tuning_session;

namespace {

// Serialises the send hook, so a frame goes out whole even when the event
// thread and execution tasks send at once. Taken before mutexSocket.
OsMutex send_lock = OS_MUTEX_RANKED_INIT(kLockTuningSend);

void log_critical(int code) { dbg_printf("Receive critical error: %d\r\n", code); }

// Readers over a frame body whose size the command table has checked; a
// short read would fail the cursor and yield zeros.
uint8_t get_u8(ByteCursor& c) {
  uint8_t x;
  byte_cursor_u8(c, &x);
  return x;
}
uint16_t get_u16(ByteCursor& c) {
  uint16_t x;
  byte_cursor_u16le(c, &x);
  return x;
}
uint32_t get_u32(ByteCursor& c) {
  uint32_t x;
  byte_cursor_u32le(c, &x);
  return x;
}
// CompactValue: u8 type, then the 4-byte value as it stands.
CompactValue get_compact_value(ByteCursor& c) {
  CompactValue v{};
  v.type = get_u8(c);
  std::span<const uint8_t> raw;
  if (byte_cursor_bytes(c, sizeof v.raw, &raw)) std::memcpy(v.raw, raw.data(), sizeof v.raw);
  return v;
}
std::span<const uint8_t> get_bytes(ByteCursor& c, size_t n) {
  std::span<const uint8_t> b;
  byte_cursor_bytes(c, n, &b);
  return b;
}

// Builds one outgoing frame on the stack; L is filled in by send().
class FrameWriter {
 public:
  FrameWriter(uint8_t command, uint8_t sequence) {
    buf_[0] = kTuningStart;
    buf_[2] = command;
    buf_[3] = sequence;
  }
  void u8(uint8_t x) { put(&x, 1); }
  void u16(uint16_t x) {
    uint8_t b[2];
    byte_put_u16le(b, x);
    put(b, 2);
  }
  void u32(uint32_t x) {
    uint8_t b[4];
    byte_put_u32le(b, x);
    put(b, 4);
  }
  void bytes(std::span<const uint8_t> b) { put(b.data(), b.size()); }
  void compact_value(const CompactValue& v) {
    u8(v.type);
    put(v.raw, sizeof v.raw);
  }
  void value(const Value& v) {
    u8(v.type);
    u16(v.quality);
    put(v.raw, sizeof v.raw);
  }
  // 0, or 0x80 when nothing went out. The port drops a client whose write
  // fails, so a reply to a request may leave this answer.
  [[nodiscard]] uint8_t send() {
    buf_[1] = static_cast<uint8_t>(len_ - 2);
    return tuning_send(len_, buf_.data());
  }

 private:
  void put(const uint8_t* p, size_t n) {
    // Every frame's size is fixed by its builder; this only guards a slip.
    assert(len_ + n <= buf_.size());
    n = std::min(n, buf_.size() - len_);
    if (n) std::memcpy(buf_.data() + len_, p, n);
    len_ += static_cast<uint16_t>(n);
  }
  std::array<uint8_t, kTuningMaxFrame> buf_{};
  uint16_t len_ = kTuningHeader;
};

// What a command handler leaves for the dispatcher to do.
enum class TuningAnswer : uint8_t {
  kResult,    // send a result frame with the code
  kDone,      // reply sent, or the request queued for a later answer
  kNoMemory,  // allocation failed: stop without an answer
};

struct [[nodiscard]] TuningOutcome {
  TuningAnswer answer;
  uint8_t code;
};

constexpr TuningOutcome result(uint8_t code) { return {TuningAnswer::kResult, code}; }
constexpr TuningOutcome done() { return {TuningAnswer::kDone, kTuningOk}; }
constexpr TuningOutcome no_memory() { return {TuningAnswer::kNoMemory, kTuningNoMemory}; }

// A queued request is answered later by its execution task; only a refusal
// is answered now.
TuningOutcome later(uint8_t code) { return code == kTuningOk ? done() : result(code); }

struct TuningRequest {
  uint8_t sequence;
  ByteCursor body;  // the bytes after the header
};

const TuningHooks& hooks() { return tuning_session.hooks; }
TuningTransfer& xfer() { return tuning_session.xfer; }

bool xfer_downloading() { return xfer().buffer && xfer().last_chunk == 0; }
bool xfer_uploading() { return xfer().buffer && xfer().last_chunk != 0; }

// ---- download ------------------------------------------------------------

// Ends a download step: ack when more follows, else check the size and
// write the file. Nothing is written unless every byte arrived.
TuningOutcome download_step(uint8_t sequence, uint8_t more) {
  TuningTransfer& x = xfer();
  if (more != 0) {
    (void)tuning_ack_chunk(sequence);  // a client whose write fails is dropped
    return done();
  }
  if (x.position != x.total) {
    tuning_xfer_reset();
    return result(kTuningSizeMismatch);
  }
  uint8_t code = hooks().write_file(x.file, x.total, x.buffer.get());
  tuning_xfer_reset();
  return result(code);
}

// Copies a chunk at the transfer position; one past the announced total
// abandons the transfer.
[[nodiscard]] bool download_put(std::span<const uint8_t> chunk) {
  TuningTransfer& x = xfer();
  if (static_cast<uint64_t>(x.position) + chunk.size() > x.total) {
    tuning_xfer_reset();
    return false;
  }
  if (!chunk.empty()) std::memcpy(x.buffer.get() + x.position, chunk.data(), chunk.size());
  x.position += static_cast<uint32_t>(chunk.size());
  return true;
}

// Command 1, download start:
//   [4] u16 file type  [6] u32 total  [10] u32 chunk length  [14] u8 more
//   [15] chunk
// Answers: {0x33, 2, 5, seq} for more, else the write's result (4 when the
// file is no project image for this device); 9 too large, 12 not writable,
// 25 chunk longer than the frame, 8 size mismatch.
TuningOutcome cmd_download_start(TuningRequest& rq) {
  uint16_t type = get_u16(rq.body);
  uint32_t total = get_u32(rq.body);
  uint32_t length = get_u32(rq.body);
  uint8_t more = get_u8(rq.body);
  tuning_xfer_reset();
  if (length > byte_cursor_left(rq.body)) return result(kTuningBadLength);
  if (total > hooks().max_file_size()) return result(kTuningFileTooLarge);
  if (type != 1 && type != 3 && type != 4) return result(kTuningNotWritable);
  TuningTransfer& x = xfer();
  x.buffer.reset(new (std::nothrow) uint8_t[total]());
  if (!x.buffer) return no_memory();
  x.total = total;
  x.file = type;
  if (!download_put(get_bytes(rq.body, length))) return result(kTuningSizeMismatch);
  return download_step(rq.sequence, more);
}

// Command 4, next download chunk:
//   [4] u16 not read  [6] u32 chunk length  [10] u8 more  [11] chunk
// Without a download under way there is no buffer to write: 8.
TuningOutcome cmd_download_next(TuningRequest& rq) {
  byte_cursor_skip(rq.body, 2);  // file type, not read
  uint32_t length = get_u32(rq.body);
  uint8_t more = get_u8(rq.body);
  if (length > byte_cursor_left(rq.body)) {
    tuning_xfer_reset();
    return result(kTuningBadLength);
  }
  if (!xfer_downloading()) {
    tuning_xfer_reset();
    return result(kTuningSizeMismatch);
  }
  if (!download_put(get_bytes(rq.body, length))) return result(kTuningSizeMismatch);
  return download_step(rq.sequence, more);
}

// ---- upload --------------------------------------------------------------

// Sends the chunk at the transfer position and notes its length; the last
// chunk ends the transfer.
//   first (command 3): [4] u16 file type [6] u32 total [10] u32 n [14] u8 more [15] n bytes
//   next  (command 4): [4] u16 file type [6] u32 n [10] u8 more [11] n bytes
void upload_send(uint8_t sequence, bool first) {
  TuningTransfer& x = xfer();
  uint32_t left = x.total - x.position;
  uint32_t n = std::min<uint32_t>(left, first ? kTuningFirstUploadChunk : kTuningNextUploadChunk);
  uint8_t more = n < left ? 1 : 0;
  FrameWriter f(first ? 3 : 4, sequence);
  f.u16(x.file);
  if (first) f.u32(x.total);
  f.u32(n);
  f.u8(more);
  if (n) f.bytes({x.buffer.get() + x.position, n});
  x.last_chunk = static_cast<uint16_t>(n);
  (void)f.send();
  if (!more) tuning_xfer_reset();
}

// Command 2, upload start: [4] u16 file type. Answers the first chunk, or
// 13 not readable, 4 empty, 5 read failed.
TuningOutcome cmd_upload_start(TuningRequest& rq) {
  uint16_t type = get_u16(rq.body);
  tuning_xfer_reset();
  if (type < 1 || type > 4) return result(kTuningNotReadable);
  uint32_t size = 0;
  uint8_t code = hooks().read_file(type, &size, nullptr);
  if (size == 0) return result(kTuningFileEmpty);
  if (code != kTuningOk) return result(kTuningFileReadFailed);
  TuningTransfer& x = xfer();
  x.buffer.reset(new (std::nothrow) uint8_t[size]);
  if (!x.buffer) return no_memory();
  // The size comes from the stored header; the file may have changed since
  // the first read, so the read is bounded by the buffer and checked.
  uint32_t read = size;
  code = hooks().read_file(type, &read, x.buffer.get());
  if (code != kTuningOk || read != size) {
    tuning_xfer_reset();
    return result(kTuningFileReadFailed);
  }
  x.total = size;
  x.file = type;
  upload_send(rq.sequence, true);
  return done();
}

// Command 5, next upload chunk. Without an upload an empty last chunk goes
// out, so the tool stops asking.
TuningOutcome cmd_upload_next(TuningRequest& rq) {
  TuningTransfer& x = xfer();
  if (!xfer_uploading()) {
    FrameWriter f(4, rq.sequence);
    f.u16(0);
    f.u32(0);
    f.u8(0);
    (void)f.send();
    return done();
  }
  x.position += x.last_chunk;
  upload_send(rq.sequence, false);
  return done();
}

// ---- control and trace -----------------------------------------------------

TuningOutcome cmd_restart(TuningRequest&) { return result(hooks().restart()); }

template <uint8_t kRequest>
TuningOutcome cmd_trace(TuningRequest& rq) {
  return result(hooks().set_trace_mode(rq.sequence, kRequest, 0));
}

// Commands 12 and 13: [4] u32 step in ms or argument.
template <uint8_t kRequest>
TuningOutcome cmd_trace_arg(TuningRequest& rq) {
  uint32_t arg = get_u32(rq.body);
  return result(hooks().set_trace_mode(rq.sequence, kRequest, arg));
}

// Command 36: [4] u16 element id. Once accepted, the execution task answers
// with command 37 when the trace reaches the element.
TuningOutcome cmd_trace_stop_at(TuningRequest& rq) {
  uint16_t element = get_u16(rq.body);
  return later(hooks().set_trace_mode(rq.sequence, 5, element));
}

// Command 39: [4] u16 element id.
TuningOutcome cmd_trace_step_to(TuningRequest& rq) {
  uint16_t element = get_u16(rq.body);
  return result(hooks().set_trace_mode(rq.sequence, 6, element));
}

// Command 24 -> {0x33, 3, 25, seq, u8 trace state}.
TuningOutcome cmd_get_trace(TuningRequest& rq) {
  FrameWriter f(25, rq.sequence);
  f.u8(hooks().get_trace_mode());
  (void)f.send();
  return done();
}

// Command 16: [4] u16 link id [6] u8 options [7] u16 quality mask.
TuningOutcome cmd_prep_set(TuningRequest& rq) {
  uint16_t link = get_u16(rq.body);
  uint8_t options = get_u8(rq.body);
  uint16_t mask = get_u16(rq.body);
  return later(hooks().prep_con(rq.sequence, link, 1, options, mask));
}

// Command 31: [4] u16 link id; answered later with command 16.
TuningOutcome cmd_prep_get(TuningRequest& rq) {
  uint16_t link = get_u16(rq.body);
  return later(hooks().prep_con(rq.sequence, link, 0, 0, 0));
}

// Command 17: [4] u16 link id [6] CompactValue.
TuningOutcome cmd_force_set(TuningRequest& rq) {
  uint16_t link = get_u16(rq.body);
  CompactValue v = get_compact_value(rq.body);
  return later(hooks().forced_con(rq.sequence, link, 1, v));
}

// Command 18 releases, command 32 asks: [4] u16 link id.
template <uint8_t kMode>
TuningOutcome cmd_force_link(TuningRequest& rq) {
  uint16_t link = get_u16(rq.body);
  return later(hooks().forced_con(rq.sequence, link, kMode, CompactValue{}));
}

// Command 21: [4] u16 tag id [6] u8 index; answered later with command 23.
TuningOutcome cmd_param_read(TuningRequest& rq) {
  uint16_t tag = get_u16(rq.body);
  uint8_t index = get_u8(rq.body);
  return later(hooks().tag_param(rq.sequence, tag, index, 0, CompactValue{}));
}

// Command 22: [4] u16 tag id [6] u8 index [7] CompactValue.
TuningOutcome cmd_param_write(TuningRequest& rq) {
  uint16_t tag = get_u16(rq.body);
  uint8_t index = get_u8(rq.body);
  CompactValue v = get_compact_value(rq.body);
  return later(hooks().tag_param(rq.sequence, tag, index, 1, v));
}

// Command 26: [4] u8 0 apply, 1 undo.
TuningOutcome cmd_config(TuningRequest& rq) { return result(hooks().config_ctrl(get_u8(rq.body))); }

// ---- status ----------------------------------------------------------------

// Command 19 -> 38: [4] u32 platform id [8] u16 number [10] u8 n
//   [11] n name bytes, then one zero byte.
TuningOutcome cmd_platform_id(TuningRequest& rq) {
  const char* name = nullptr;
  uint32_t id = 0;
  uint16_t number = 0;
  platform_id_get(&name, &id, &number);
  size_t n = name ? strnlen(name, kTuningMaxFrame - 12) : 0;
  FrameWriter f(38, rq.sequence);
  f.u32(id);
  f.u16(number);
  f.u8(static_cast<uint8_t>(n));
  f.bytes({reinterpret_cast<const uint8_t*>(name), n});
  f.u8(0);
  (void)f.send();
  return done();
}

// Command 27 -> 28: [4] u32 s [8] s bytes of the project information.
// A block that cannot fit one frame is not available either: 33.
TuningOutcome cmd_project_info(TuningRequest& rq) {
  uint32_t size = 0;
  const uint8_t* info = nullptr;
  if (hooks().project_info(&size, &info) != 0 || size == 0 || !info ||
      size > kTuningMaxProjectInfo)
    return result(kTuningNoProjectInfo);
  FrameWriter f(28, rq.sequence);
  f.u32(size);
  f.bytes({info, size});
  (void)f.send();
  return done();
}

// Run states of the device status.
constexpr uint8_t kRunTuningOnly = 1;
constexpr uint8_t kRunNormal = 2;
constexpr uint8_t kRunNotStarted = 3;  // a new project written, not yet started
constexpr uint8_t kRunTrial = 4;       // a new project on trial

// Command 30 -> 29: [4] i32 wall-clock seconds [8] i32 microseconds
//   [12] u8 run state [13] u16 trial seconds left.
TuningOutcome cmd_device_status(TuningRequest& rq) {
  OsTimeVal now{0, 0};
  uint8_t state = kRunTuningOnly;
  uint16_t trial = 0;
  if (!tuning_session.tuning_only) {
    now = os_time_of_day();
    uint8_t flags;
    {
      OsMutexGuard lock(&mutexStorage);
      flags = FlashConfigState.flags;
    }
    if (flags & kFlagNotStarted) {
      state = kRunNotStarted;
    } else if (flags & kFlagsNew) {
      state = kRunTrial;
      trial = sys_trial_seconds.load();
    } else {
      state = kRunNormal;
    }
  }
  FrameWriter f(29, rq.sequence);
  f.u32(static_cast<uint32_t>(now.sec));
  f.u32(static_cast<uint32_t>(now.usec));
  f.u8(state);
  f.u16(trial);
  (void)f.send();
  return done();
}

// ---- the command table -----------------------------------------------------

struct TuningCommand {
  uint8_t command;
  uint16_t size;  // L + 2
  bool at_least;  // chunk frames: size is the minimum
  TuningOutcome (*run)(TuningRequest&);
};

constexpr TuningCommand kCommands[] = {
    {1, 17, true, cmd_download_start},
    {2, 6, false, cmd_upload_start},
    {4, 12, true, cmd_download_next},
    {5, 4, false, cmd_upload_next},
    {8, 4, false, cmd_restart},
    {9, 4, false, cmd_trace<1>},
    {10, 4, false, cmd_trace<0>},
    {12, 8, false, cmd_trace_arg<2>},
    {13, 8, false, cmd_trace_arg<3>},
    {14, 4, false, cmd_trace<4>},
    {16, 9, false, cmd_prep_set},
    {17, 11, false, cmd_force_set},
    {18, 6, false, cmd_force_link<2>},
    {19, 4, false, cmd_platform_id},
    {21, 7, false, cmd_param_read},
    {22, 12, false, cmd_param_write},
    {24, 4, false, cmd_get_trace},
    {26, 5, false, cmd_config},
    {27, 4, false, cmd_project_info},
    {30, 4, false, cmd_device_status},
    {31, 6, false, cmd_prep_get},
    {32, 6, false, cmd_force_link<0>},
    {36, 6, false, cmd_trace_stop_at},
    {39, 6, false, cmd_trace_step_to},
};

const TuningCommand* command_find(uint8_t command) {
  auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                         [command](const TuningCommand& c) { return c.command == command; });
  return it == std::end(kCommands) ? nullptr : it;
}

// Runs one complete frame of size bytes.
TuningOutcome frame_execute(std::span<const uint8_t> frame, uint8_t& sequence) {
  // L of 0 or 1 leaves no room for the command or the sequence.
  if (frame.size() < kTuningHeader) {
    sequence = 0;
    return result(kTuningBadLength);
  }
  uint8_t command = frame[2];
  sequence = frame[3];
  const TuningCommand* c = command_find(command);
  if (!c) return result(kTuningUnknownCommand);
  if (c->at_least ? frame.size() < c->size : frame.size() != c->size)
    return result(kTuningBadLength);
  TuningRequest rq{sequence, byte_cursor_make(frame.subspan(kTuningHeader))};
  return c->run(rq);
}

}  // namespace

void tuning_set_hooks(const TuningHooks& h) {
  tuning_session.hooks = h;
  tuning_session.active.store(0);
}

void tuning_xfer_reset() {
  TuningTransfer& x = tuning_session.xfer;
  x.buffer.reset();
  x.total = 0;
  x.position = 0;
  x.last_chunk = 0;
  x.file = 0;
}

uint8_t tuning_dispatch(uint16_t length, const uint8_t* bytes, uint16_t& consumed) {
  consumed = 0;
  uint8_t last = kTuningIncomplete;
  std::span<const uint8_t> rest(bytes, length);
  while (!rest.empty()) {
    if (rest.size() < 2 || rest.size() < static_cast<size_t>(rest[1]) + 2)
      return kTuningIncomplete;
    if (rest[0] != kTuningStart) return kTuningBadStart;
    tuning_session.silent_ticks.store(0);
    size_t size = static_cast<size_t>(rest[1]) + 2;
    uint8_t sequence = 0;
    TuningOutcome out = frame_execute(rest.first(size), sequence);
    switch (out.answer) {
      case TuningAnswer::kResult:
        (void)tuning_send_result(sequence, out.code);  // a client whose write fails is dropped
        break;
      case TuningAnswer::kDone:
        break;
      case TuningAnswer::kNoMemory:
        log_critical(-3);
        return kTuningNoMemory;
    }
    if (out.code & kTuningCritical) {
      log_critical(static_cast<int8_t>(out.code));
      return out.code;
    }
    last = out.code;
    consumed = static_cast<uint16_t>(consumed + size);
    rest = rest.subspan(size);
  }
  return last;
}

uint8_t tuning_send(uint16_t length, const uint8_t* frame) {
  OsMutexGuard lock(&send_lock);
  if (!tuning_session.active.load()) return kTuningNotSent;
  return static_cast<uint8_t>(tuning_session.hooks.send(length, frame));
}

// {0x33, 3, 7 when the code is 0 else 6, seq, code}
uint8_t tuning_send_result(uint8_t sequence, uint8_t code) {
  FrameWriter f(code == kTuningOk ? 7 : 6, sequence);
  f.u8(code);
  return f.send();
}

// {0x33, 2, 5, seq}: the next download chunk may come.
uint8_t tuning_ack_chunk(uint8_t sequence) { return FrameWriter(5, sequence).send(); }

// {0x33, 12, 11, 0, u16 link id, u8 forced, Value (u8 type, u16 quality, 4 bytes)}
uint8_t tuning_notify_value(uint16_t link_id, uint8_t forced, const Value& value) {
  FrameWriter f(11, 0);
  f.u16(link_id);
  f.u8(forced ? 1 : 0);
  f.value(value);
  return f.send();
}

// The same frames, many to a block. The block belongs to the send lock.
constexpr uint16_t kNoticeFrame = 14;
constexpr uint32_t kNoticesPerBlock = 1024;
uint8_t notice_block[kNoticeFrame * kNoticesPerBlock];

uint8_t tuning_notify_values(const ExsysNotice* notices, uint32_t count) {
  OsMutexGuard lock(&send_lock);
  if (!tuning_session.active.load()) return kTuningNotSent;
  if (count == 0) return static_cast<uint8_t>(tuning_session.hooks.send(0, nullptr));
  while (count != 0) {
    const uint32_t n = std::min(count, kNoticesPerBlock);
    uint8_t* p = notice_block;
    for (uint32_t i = 0; i < n; ++i, p += kNoticeFrame) {
      const ExsysNotice& e = notices[i];
      p[0] = kTuningStart;
      p[1] = kNoticeFrame - 2;
      p[2] = 11;
      p[3] = 0;
      byte_put_u16le(p + 4, e.link_id);
      p[6] = e.forced ? 1 : 0;
      p[7] = e.value.type;
      byte_put_u16le(p + 8, e.value.quality);
      std::memcpy(p + 10, e.value.raw, sizeof e.value.raw);
    }
    if (tuning_session.hooks.send(static_cast<uint16_t>(n * kNoticeFrame), notice_block) != 0) return kTuningNotSent;
    notices += n;
    count -= n;
  }
  return 0;
}

// {0x33, 4, 15, 0, u16 element id}
uint8_t tuning_notify_trace_element(uint16_t element_id) {
  FrameWriter f(15, 0);
  f.u16(element_id);
  return f.send();
}

// {0x33, 10, 23, seq, u16 tag id, u8 index, CompactValue}
uint8_t tuning_reply_tag_param(uint8_t sequence, uint16_t tag_id, uint8_t index,
                               CompactValue value) {
  FrameWriter f(23, sequence);
  f.u16(tag_id);
  f.u8(index);
  f.compact_value(value);
  return f.send();
}

// {0x33, 7, 16, seq, u16 link id, u8 options, u16 quality mask}
uint8_t tuning_reply_prep_con(uint8_t sequence, uint16_t link_id, uint8_t options,
                              uint16_t quality_mask) {
  FrameWriter f(16, sequence);
  f.u16(link_id);
  f.u8(options);
  f.u16(quality_mask);
  return f.send();
}

// {0x33, 10, 33, seq, u16 link id, CompactValue, u8 forced}
uint8_t tuning_reply_forced_con(uint8_t sequence, uint16_t link_id, CompactValue value,
                                uint8_t forced) {
  FrameWriter f(33, sequence);
  f.u16(link_id);
  f.compact_value(value);
  f.u8(forced ? 1 : 0);
  return f.send();
}

// {0x33, 4, 37, seq of the stop request, u16 element id}
uint8_t tuning_notify_trace_paused(uint8_t sequence, uint16_t element_id) {
  FrameWriter f(37, sequence);
  f.u16(element_id);
  return f.send();
}

const ExsysTuningHooks& tuning_exsys_hooks() {
  static constexpr ExsysTuningHooks kHooks{
      .send_result = tuning_send_result,
      .notify_value = tuning_notify_value,
      .notify_trace_element = tuning_notify_trace_element,
      .reply_tag_param = tuning_reply_tag_param,
      .reply_prep_con = tuning_reply_prep_con,
      .reply_forced_con = tuning_reply_forced_con,
      .notify_trace_paused = tuning_notify_trace_paused,
      .notify_values = tuning_notify_values,
  };
  return kHooks;
}
