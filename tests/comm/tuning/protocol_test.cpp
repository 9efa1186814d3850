/*
 * Drives the tuning protocol through tuning_dispatch and the frame builders, with a fake link
 * standing in for the hooks. A test feeds raw bytes in, then compares the result code, the
 * consumed count, the hook calls recorded as text and the bytes sent back. Frames have the form
 * start byte, length L, command, sequence, payload, where L counts what follows it, so a frame
 * takes L + 2 bytes. The session, the transfer buffer, the log sender and the hooks are global,
 * which is why the fixture sets them up before a test and resets its session state afterwards. The
 * last part covers frames the device sends unasked, including from several threads at once.
 */
#include "comm/tuning/protocol.h"
#include "core/exsys.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/tuning/fake_hooks.h"
#include "core/byte_cursor.h"
#include "core/log.h"
#include "core/storage.h"
#include "core/sys_trial.h"
#include "platform/os_time.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order with no separator, so a frame can be written field by field, mixing
// literal bytes with the little-endian results of le16 and le32.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes le16(uint16_t x) {
  Bytes b;
  put_le16(b, x);
  return b;
}
Bytes le32(uint32_t x) {
  Bytes b;
  put_le32(b, x);
  return b;
}

// The outcome selects the command: 7 for code 0, 6 for anything else. The length is 3 for command,
// sequence and code, so result_frame(5, 24) gives 0x33, 3, 6, 5, 24.
Bytes result_frame(uint8_t seq, uint8_t code) {
  return {kTuningStart, 3, static_cast<uint8_t>(code == 0 ? 7 : 6), seq, code};
}

// Neighbouring bytes differ by 7 modulo 256, and since 7 is odd the values repeat only after 256
// bytes. A chunk stored at a wrong offset therefore shows up in the comparison unless it is off by
// a multiple of 256. The salt gives files that differ from one another.
Bytes pattern(size_t n, uint8_t salt = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
  return b;
}

// At namespace scope because the log sender is a plain function that receives only the text and
// its length, with no pointer to the running test. SetUp empties it, so a test sees only its own
// lines.
std::vector<std::string> log_lines;
uint8_t capture_log(const char* data, uint32_t len) {
  log_lines.emplace_back(data, len);
  return 1;
}

class TuningProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    log_lines.clear();
    dbg_set_sender(capture_log);
    // The fake hooks reach the test through this pointer. It refers to a member of the fixture, so
    // TearDown has to clear it before the fixture is destroyed.
    fake_link = &link;
    tuning_set_hooks(kFakeHooks);
    // The builders return kTuningNotSent and send nothing while this is 0, so replies can be
    // observed only with an active session.
    tuning_session.active.store(1);
    // With this set, the device status reply has state 1 and zeros for time and trial seconds,
    // which makes it byte-exact in the command table. DeviceStatusFollowsTheProjectSlots clears it
    // to see the other states.
    tuning_session.tuning_only = 1;
    // The transfer state outlives a test because the session is global; a half-finished download
    // would otherwise be continued by the next test's chunks.
    tuning_xfer_reset();
  }
  void TearDown() override {
    tuning_xfer_reset();
    tuning_session.active.store(0);
    fake_link = nullptr;
    dbg_set_sender(nullptr);
  }

  struct Run {
    uint8_t result;
    uint16_t consumed;
  };
  Run dispatch(const Bytes& b) {
    // Starts at a value that no test expects, so a path through the dispatcher that forgets to
    // write the count fails instead of passing as 0.
    uint16_t consumed = 0xEEEE;
    uint8_t r = tuning_dispatch(static_cast<uint16_t>(b.size()), b.data(), consumed);
    return {r, consumed};
  }
  // Dispatches one frame and answers what it sent.
  Bytes exchange(const Bytes& request) {
    // Only the sent frames are cleared. link.calls keeps growing over several exchanges, which
    // lets a test check the hook calls of a whole transfer at its end.
    link.sent.clear();
    dispatch(request);
    return link.sent_bytes();
  }

  FakeLink link;
};

// ---- commands --------------------------------------------------------------

struct CommandCase {
  const char* name;
  Bytes request;
  // Expected hook calls in order, as the fake writes them. The first number is the request's
  // sequence for hooks that may answer later; numbers are decimal, value bytes are hexadecimal
  // after the colon.
  std::vector<std::string> calls;
  Bytes reply;  // empty: the request is answered later by the execution task
};

TEST_F(TuningProtocol, EveryCommandCallsItsHookAndAnswers) {
  link.trace_state = 5;
  link.info = {0xA1, 0xA2, 0xA3};
  // The length 21 is made up of command and sequence (2), the 32-bit field (4), the 16-bit field
  // (2), the text length (1), the 11 characters and the closing 0. Changing the text means
  // changing both the 11 and the 21.
  const Bytes platform = cat({{0x33, 21, 38, 10}, le32(65538), le16(1), {11},
                              Bytes{'K', 'E', 'S', 'T', 'R', 'E', 'L', 'B', 'A', 'S', 'E'}, {0}});
  // Several commands share one hook and differ only in an argument. Commands 9, 10, 12, 13, 14, 36
  // and 39 all arrive at trace with modes 1, 0, 2, 3, 4, 5 and 6, while 17, 18 and 32 arrive at
  // force with operations 1, 2 and 0. The payload is little-endian: le16(0x1234) has to reach prep
  // as 4660.
  const CommandCase cases[] = {
      {"restart", tuning_frame(8, 1), {"restart()"}, result_frame(1, 0)},
      {"realtime trace", tuning_frame(9, 2), {"trace(2,1,0)"}, result_frame(2, 0)},
      {"trace off", tuning_frame(10, 3), {"trace(3,0,0)"}, result_frame(3, 0)},
      {"trace by time", tuning_frame(12, 4, le32(250)), {"trace(4,2,250)"}, result_frame(4, 0)},
      {"trace by tag", tuning_frame(13, 5, le32(0x01020304)), {"trace(5,3,16909060)"},
       result_frame(5, 0)},
      {"next step", tuning_frame(14, 6), {"trace(6,4,0)"}, result_frame(6, 0)},
      {"set link options", tuning_frame(16, 7, cat({le16(0x1234), {1}, le16(0x00F0)})),
       {"prep(7,4660,1,1,240)"}, {}},
      {"force link", tuning_frame(17, 8, cat({le16(9), {1, 0x00, 0x00, 0x80, 0x3F}})),
       {"force(8,9,1,1:0000803f)"}, {}},
      {"release link", tuning_frame(18, 9, le16(10)), {"force(9,10,2,0:00000000)"}, {}},
      {"platform id", tuning_frame(19, 10), {}, platform},
      {"read parameter", tuning_frame(21, 11, cat({le16(300), {2}})),
       {"param(11,300,2,0,0:00000000)"}, {}},
      {"write parameter", tuning_frame(22, 12, cat({le16(301), {3, 2, 0xFF, 0xFE, 0xFD, 0xFC}})),
       {"param(12,301,3,1,2:fffefdfc)"}, {}},
      {"trace state", tuning_frame(24, 13), {"get_trace()"}, {0x33, 3, 25, 13, 5}},
      {"undo", tuning_frame(26, 14, {1}), {"config(1)"}, result_frame(14, 0)},
      {"project info", tuning_frame(27, 15), {"info()"},
       cat({{0x33, 9, 28, 15}, le32(3), {0xA1, 0xA2, 0xA3}})},
      {"device status", tuning_frame(30, 16), {}, {0x33, 13, 29, 16, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"ask link options", tuning_frame(31, 17, le16(77)), {"prep(17,77,0,0,0)"}, {}},
      {"ask forced state", tuning_frame(32, 18, le16(78)), {"force(18,78,0,0:00000000)"}, {}},
      {"stop at element", tuning_frame(36, 19, le16(500)), {"trace(19,5,500)"}, {}},
      {"step to element", tuning_frame(39, 20, le16(501)), {"trace(20,6,501)"},
       result_frame(20, 0)},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    link.calls.clear();
    link.sent.clear();
    Run r = dispatch(c.request);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.consumed, c.request.size());
    EXPECT_EQ(link.calls, c.calls);
    // An empty expected reply is checked too: a command whose answer comes later must send nothing
    // from the dispatcher, or the client would get two answers to one sequence.
    EXPECT_EQ(link.sent_bytes(), c.reply);
  }
}

// A refusal still consumes the whole frame, so it is not tried again. That separates an ordinary
// code such as 24 from the critical code in CriticalHookCodeStopsAtItsFrame. The list holds
// commands that pass a hook's code on to the client.
TEST_F(TuningProtocol, HookRefusalIsAnsweredAtOnce) {
  // Requests answered later still answer a refusal now, with the hook's code.
  link.code = 24;
  const Bytes requests[] = {
      tuning_frame(8, 1),   tuning_frame(9, 2),
      tuning_frame(12, 3, le32(1)),
      tuning_frame(16, 4, cat({le16(1), {0}, le16(0)})),
      tuning_frame(17, 5, cat({le16(1), {0, 0, 0, 0, 0}})),
      tuning_frame(18, 6, le16(1)),
      tuning_frame(21, 7, cat({le16(1), {0}})),
      tuning_frame(22, 8, cat({le16(1), {0, 0, 0, 0, 0, 0}})),
      tuning_frame(26, 9, {0}),
      tuning_frame(31, 10, le16(1)),
      tuning_frame(32, 11, le16(1)),
      tuning_frame(36, 12, le16(1)),
      tuning_frame(39, 13, le16(1)),
  };
  for (const Bytes& rq : requests) {
    SCOPED_TRACE(testing::Message() << "command " << int(rq[2]));
    link.sent.clear();
    Run r = dispatch(rq);
    EXPECT_EQ(r.result, 24);
    EXPECT_EQ(r.consumed, rq.size());
    EXPECT_EQ(link.sent_bytes(), result_frame(rq[3], 24));
  }
}

// Sizes count the whole frame, including start and length byte. Command 16, for example, needs 4
// header bytes plus 2 + 1 + 2 of payload, which makes 9. Commands 1 and 4 carry a file chunk and
// so have only a lower bound: 15 fixed bytes and a chunk of at least 2, or 11 fixed bytes and at
// least 1.
TEST_F(TuningProtocol, FrameSizeMustFitTheCommand) {
  struct Size {
    uint8_t command;
    size_t size;
    bool at_least;
  };
  const Size sizes[] = {{1, 17, true}, {2, 6, false},  {4, 12, true},  {5, 4, false},
                        {8, 4, false}, {9, 4, false},  {10, 4, false}, {12, 8, false},
                        {13, 8, false}, {14, 4, false}, {16, 9, false}, {17, 11, false},
                        {18, 6, false}, {19, 4, false}, {21, 7, false}, {22, 12, false},
                        {24, 4, false}, {26, 5, false}, {27, 4, false}, {30, 4, false},
                        {31, 6, false}, {32, 6, false}, {36, 6, false}, {39, 6, false}};
  for (const Size& s : sizes) {
    std::vector<size_t> wrong;
    // A 4-byte frame has no payload to shorten; one byte less would make n - 4 below wrap around
    // to a huge size. Frames too short for their header are built by hand in
    // FramesTooShortForTheirHeaderAreConsumed.
    if (s.size > 4) wrong.push_back(s.size - 1);
    if (!s.at_least) wrong.push_back(s.size + 1);
    for (size_t n : wrong) {
      SCOPED_TRACE(testing::Message() << "command " << int(s.command) << " size " << n);
      link.calls.clear();
      link.sent.clear();
      Run r = dispatch(tuning_frame(s.command, 0x5A, Bytes(n - 4, 0)));
      EXPECT_EQ(r.result, kTuningBadLength);
      EXPECT_EQ(r.consumed, n);
      // The length has to be checked before the hook runs, since the hook's arguments are read
      // from the payload.
      EXPECT_TRUE(link.calls.empty());
      EXPECT_EQ(link.sent_bytes(), result_frame(0x5A, kTuningBadLength));
    }
  }
}

TEST_F(TuningProtocol, UnknownCommandsAnswerThree) {
  // Many of these numbers are commands of outgoing frames, such as 3, 6, 7, 11, 25 and 38. A reply
  // that comes back to the device is thus refused like any other unknown number, and its length
  // field still lets the dispatcher step over it.
  for (int cmd : {0, 3, 6, 7, 11, 15, 20, 23, 25, 28, 29, 33, 35, 37, 38, 40, 255}) {
    SCOPED_TRACE(cmd);
    link.sent.clear();
    Run r = dispatch(tuning_frame(static_cast<uint8_t>(cmd), 0x11, {1, 2}));
    EXPECT_EQ(r.result, kTuningUnknownCommand);
    EXPECT_EQ(r.consumed, 6);
    EXPECT_EQ(link.sent_bytes(), result_frame(0x11, kTuningUnknownCommand));
  }
  EXPECT_TRUE(link.calls.empty());
}

TEST_F(TuningProtocol, FramesTooShortForTheirHeaderAreConsumed) {
  // L = 0 carries neither command nor sequence, L = 1 no sequence: both are
  // answered 25 with sequence 0 and the next frame still runs.
  Run r = dispatch(cat({{0x33, 0}, {0x33, 1, 8}, tuning_frame(9, 3)}));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.consumed, 2 + 3 + 4);
  EXPECT_EQ(link.sent_bytes(),
            cat({result_frame(0, kTuningBadLength), result_frame(0, kTuningBadLength),
                 result_frame(3, 0)}));
  // The second short frame holds command 8, restart, yet only the trace call may appear: without a
  // sequence byte the command must not run.
  EXPECT_EQ(link.calls, std::vector<std::string>{"trace(3,1,0)"});
}

// ---- the byte stream -------------------------------------------------------

TEST_F(TuningProtocol, StreamOfFrames) {
  const Bytes a = tuning_frame(9, 1);
  const Bytes b = tuning_frame(12, 2, le32(40));
  const Bytes c = tuning_frame(10, 3);
  struct Case {
    const char* name;
    Bytes bytes;
    uint8_t result;
    uint16_t consumed;
    size_t calls;
  };
  const Case cases[] = {
      {"empty", {}, kTuningIncomplete, 0, 0},
      {"one byte", {0x33}, kTuningIncomplete, 0, 0},
      {"bad start alone", {0x34, 2, 9, 1}, kTuningBadStart, 0, 0},
      {"split frame", Bytes(b.begin(), b.begin() + 5), kTuningIncomplete, 0, 0},
      {"two frames", cat({a, b}), 0, 8 + 4, 2},
      {"two and a start byte", cat({a, b, {0x33}}), kTuningIncomplete, 12, 2},
      {"two and part of a third", cat({a, b, Bytes(c.begin(), c.begin() + 3)}),
       kTuningIncomplete, 12, 2},
      {"bad start after a frame", cat({a, {0x00, 2, 9, 1}, c}), kTuningBadStart, 4, 1},
      {"last code wins", cat({a, tuning_frame(0, 4)}), kTuningUnknownCommand, 8, 1},
      {"three frames", cat({a, b, c}), 0, 16, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    link.calls.clear();
    Run r = dispatch(k.bytes);
    EXPECT_EQ(r.result, k.result);
    EXPECT_EQ(r.consumed, k.consumed);
    EXPECT_EQ(link.calls.size(), k.calls);
  }
}

// The second call passes the frame from its first byte again, as a caller does that keeps
// unconsumed bytes. The partial pass must have no effect, or the trace command would run twice.
TEST_F(TuningProtocol, SplitFrameRunsOnceWhenComplete) {
  const Bytes f = tuning_frame(12, 9, le32(100));
  Run first = dispatch(Bytes(f.begin(), f.begin() + 3));
  EXPECT_EQ(first.result, kTuningIncomplete);
  EXPECT_TRUE(link.calls.empty());
  Run second = dispatch(f);
  EXPECT_EQ(second.result, 0);
  EXPECT_EQ(second.consumed, f.size());
  EXPECT_EQ(link.calls, std::vector<std::string>{"trace(9,2,100)"});
}

TEST_F(TuningProtocol, ExecutedFrameClearsTheSilentTicks) {
  tuning_session.silent_ticks.store(7);
  dispatch({0x33, 2, 9});  // incomplete: the client has not spoken yet
  EXPECT_EQ(tuning_session.silent_ticks.load(), 7);
  dispatch(tuning_frame(9, 1));
  EXPECT_EQ(tuning_session.silent_ticks.load(), 0);
}

TEST_F(TuningProtocol, CriticalHookCodeStopsAtItsFrame) {
  // -3 from a hook is sent as 253, and the frame is left unconsumed so that
  // the port can try it again.
  link.code = static_cast<uint8_t>(-3);
  for (const Bytes& failing : {tuning_frame(8, 2), tuning_frame(31, 2, le16(5))}) {
    SCOPED_TRACE(int(failing[2]));
    link.calls.clear();
    link.sent.clear();
    const Bytes first = tuning_frame(19, 1);  // no hook involved
    Run r = dispatch(cat({first, failing, tuning_frame(9, 3)}));
    EXPECT_EQ(r.result, 253);
    EXPECT_EQ(r.consumed, first.size());
    // One call means the trace frame behind the failing one was not run; running it would change
    // the order of commands once the failing frame is tried again.
    EXPECT_EQ(link.calls.size(), 1u);
    ASSERT_EQ(link.sent.size(), 2u);
    EXPECT_EQ(link.sent[1], result_frame(2, 253));
  }
  // One line for each of the two passes of the loop.
  EXPECT_EQ(log_lines, std::vector<std::string>(2, "Receive critical error: -3\r\n"));
}

// ---- download --------------------------------------------------------------

Bytes download_start(uint8_t seq, uint16_t type, uint32_t total, const Bytes& chunk,
                     uint8_t more, uint32_t length_field) {
  return tuning_frame(1, seq, cat({le16(type), le32(total), le32(length_field), {more}, chunk}));
}
Bytes download_start(uint8_t seq, uint16_t type, uint32_t total, const Bytes& chunk,
                     uint8_t more) {
  return download_start(seq, type, total, chunk, more, static_cast<uint32_t>(chunk.size()));
}
// The type field is filled with 0xBEEF, which is no writable type, and the downloads still
// complete. A continuation thus belongs to the transfer opened by the start frame, whatever type
// it names.
Bytes download_next(uint8_t seq, const Bytes& chunk, uint8_t more, uint32_t length_field) {
  return tuning_frame(4, seq, cat({le16(0xBEEF), le32(length_field), {more}, chunk}));
}
Bytes download_next(uint8_t seq, const Bytes& chunk, uint8_t more) {
  return download_next(seq, chunk, more, static_cast<uint32_t>(chunk.size()));
}

// After the first 200 bytes, 16184 remain: 67 chunks of 240 and a last one of 104, so the sequence
// runs from 2 to 69. Chunks with more to come get a short acknowledgement, command 5; the last
// gets the result of the write.
TEST_F(TuningProtocol, DownloadOfTheLargestFile) {
  const Bytes file = pattern(16384, 3);
  const size_t first = 200, step = 240;
  Bytes f = download_start(1, 3, 16384, Bytes(file.begin(), file.begin() + first), 1);
  EXPECT_EQ(exchange(f), (Bytes{0x33, 2, 5, 1}));
  uint8_t seq = 2;
  for (size_t pos = first; pos < file.size(); pos += step, ++seq) {
    size_t n = std::min(step, file.size() - pos);
    bool more = pos + n < file.size();
    Bytes reply = exchange(download_next(seq, Bytes(file.begin() + pos, file.begin() + pos + n),
                                         more ? 1 : 0));
    EXPECT_EQ(reply, more ? (Bytes{0x33, 2, 5, seq}) : result_frame(seq, 0));
  }
  // The hook is called once, with the complete file, so a download that breaks off leaves the
  // store untouched.
  EXPECT_EQ(link.calls, std::vector<std::string>{"write(3,16384)"});
  EXPECT_EQ(link.written, file);
  EXPECT_FALSE(tuning_session.xfer.buffer);
}

TEST_F(TuningProtocol, DownloadInOneFrame) {
  EXPECT_EQ(exchange(download_start(7, 1, 3, {9, 8, 7}, 0)), result_frame(7, 0));
  EXPECT_EQ(link.written, (Bytes{9, 8, 7}));
  link.write_code = 6;  // the store's failure goes back unchanged
  EXPECT_EQ(exchange(download_start(8, 4, 2, {1, 2}, 0)), result_frame(8, 6));
  EXPECT_EQ(link.calls, (std::vector<std::string>{"write(1,3)", "write(4,2)"}));
  EXPECT_FALSE(tuning_session.xfer.buffer);
}

// An error has to release the buffer as well as answer, so that later chunks cannot add to a
// broken transfer. Types 1, 3 and 4 are accepted in other tests; 0, 2 and 5 are refused here at
// the start frame, before any data is collected.
TEST_F(TuningProtocol, DownloadErrorsWriteNothingAndEndTheTransfer) {
  const Bytes ten = pattern(10);
  struct Case {
    const char* name;
    std::vector<Bytes> frames;
    uint8_t code;  // answer to the last frame
    bool earlier_write = false;  // a download completed before the faulty frame
  };
  // The totals are set to miss by little: 16385 is one above the largest file, and 5 + 4 bytes
  // with no more to come are one short of 10. The length 0xFFFFFFFF would wrap to a small number
  // if a header size were added to it in 32 bits, so it must be refused by a comparison that
  // cannot overflow.
  const Case cases[] = {
      {"larger than the maximum", {download_start(1, 1, 16385, {1, 2}, 1)}, kTuningFileTooLarge},
      {"type 0", {download_start(1, 0, 10, {1, 2}, 1)}, kTuningNotWritable},
      {"type 2, the running slot", {download_start(1, 2, 10, {1, 2}, 1)}, kTuningNotWritable},
      {"type 5", {download_start(1, 5, 10, {1, 2}, 1)}, kTuningNotWritable},
      {"one byte short",
       {download_start(1, 1, 10, Bytes(ten.begin(), ten.begin() + 5), 1),
        download_next(2, Bytes(ten.begin() + 5, ten.end() - 1), 0)},
       kTuningSizeMismatch},
      {"ends early in the first frame", {download_start(1, 1, 10, {1, 2}, 0)},
       kTuningSizeMismatch},
      {"first chunk past the total", {download_start(1, 1, 2, {1, 2, 3}, 1)},
       kTuningSizeMismatch},
      {"next chunk past the total",
       {download_start(1, 3, 4, {1, 2, 3}, 1), download_next(2, {4, 5, 6}, 1)},
       kTuningSizeMismatch},
      {"next without a download", {download_next(1, {1, 2, 3}, 0)}, kTuningSizeMismatch},
      {"next after the download ended",
       {download_start(1, 3, 2, {1, 2}, 0), download_next(2, {3, 4}, 0)}, kTuningSizeMismatch,
       true},
      {"first chunk longer than its frame", {download_start(1, 1, 100, {1, 2}, 1, 3)},
       kTuningBadLength},
      {"next chunk longer than its frame",
       {download_start(1, 1, 100, {1, 2}, 1), download_next(2, {3}, 1, 2)}, kTuningBadLength},
      {"next chunk length beyond any frame",
       {download_start(1, 1, 100, {1, 2}, 1), download_next(2, {3}, 1, 0xFFFFFFFF)},
       kTuningBadLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.calls.clear();
    link.sent.clear();
    for (const Bytes& f : c.frames) dispatch(f);
    ASSERT_FALSE(link.sent.empty());
    // Byte 3 of the request is its sequence, which the error must repeat. Only the last answer
    // counts, as earlier frames in a case are acknowledged normally.
    EXPECT_EQ(link.sent.back(), result_frame(c.frames.back()[3], c.code));
    EXPECT_FALSE(tuning_session.xfer.buffer);
    // After the error the next chunk finds no download.
    EXPECT_EQ(exchange(download_next(9, {1}, 0)), result_frame(9, kTuningSizeMismatch));
    const std::vector<std::string> none, earlier = {"write(3,2)"};
    EXPECT_EQ(link.calls, c.earlier_write ? earlier : none);
  }
}

// If the first two bytes survived the second start, the total would be 6 instead of 4 and the last
// chunk would be refused. The 600-byte upload further down is longer than one chunk, so its buffer
// is still held when the stray download chunk arrives; that chunk is refused and ends the upload
// too.
TEST_F(TuningProtocol, NewStartDiscardsTheTransferInProgress) {
  dispatch(download_start(1, 1, 10, {1, 2}, 1));
  dispatch(download_start(2, 3, 4, {5, 6}, 1));
  EXPECT_EQ(exchange(download_next(3, {7, 8}, 0)), result_frame(3, 0));
  EXPECT_EQ(link.written, (Bytes{5, 6, 7, 8}));

  // An upload start drops a download, and a download chunk never lands in
  // an upload's buffer.
  link.file = pattern(600);
  dispatch(download_start(4, 1, 10, {1, 2}, 1));
  dispatch(tuning_frame(2, 5, le16(2)));
  EXPECT_EQ(exchange(download_next(6, {3, 4}, 1)), result_frame(6, kTuningSizeMismatch));
  EXPECT_FALSE(tuning_session.xfer.buffer);
}

// ---- upload ----------------------------------------------------------------

TEST_F(TuningProtocol, UploadGoesOutIn240Then244ByteChunks) {
  link.file = pattern(600, 5);
  const Bytes& d = link.file;
  EXPECT_EQ(exchange(tuning_frame(2, 1, le16(4))),
            cat({{0x33, 253, 3, 1}, le16(4), le32(600), le32(240), {1}, Bytes(d.begin(), d.begin() + 240)}));
  // The read hook is offered exactly the size that the size query reported.
  EXPECT_EQ(link.read_room, 600u);
  EXPECT_EQ(exchange(tuning_frame(5, 2)),
            cat({{0x33, 253, 4, 2}, le16(4), le32(244), {1},
                 Bytes(d.begin() + 240, d.begin() + 484)}));
  EXPECT_EQ(exchange(tuning_frame(5, 3)),
            cat({{0x33, 125, 4, 3}, le16(4), le32(116), {0}, Bytes(d.begin() + 484, d.end())}));
  EXPECT_FALSE(tuning_session.xfer.buffer);
  // Asking past the end gets an empty last chunk.
  EXPECT_EQ(exchange(tuning_frame(5, 4)), (Bytes{0x33, 9, 4, 4, 0, 0, 0, 0, 0, 0, 0}));
  // The store is read once, at the start; later chunks come from the buffer, so a file that
  // changes during the upload cannot mix old and new content.
  EXPECT_EQ(link.calls, (std::vector<std::string>{"read_size(4)", "read(4)"}));
}

TEST_F(TuningProtocol, UploadThatFitsTheFirstChunk) {
  link.file = pattern(240);
  Bytes reply = exchange(tuning_frame(2, 1, le16(1)));
  ASSERT_EQ(reply.size(), 255u);
  // Offset 14 follows the 4 header bytes, type (2), total (4) and chunk length (4). The buffer is
  // released with this reply, since no request for another chunk needs to come.
  EXPECT_EQ(reply[14], 0);  // no more
  EXPECT_FALSE(tuning_session.xfer.buffer);
}

// An upload asks for the size first and reads afterwards, so the file may change in between. A
// read of 500 or 700 bytes after a reported 600 is a failure, not a shorter or cut-off file. A
// size of 0 is answered as an empty file even when the hook also returns code 4.
TEST_F(TuningProtocol, UploadErrors) {
  struct Case {
    const char* name;
    uint16_t type;
    size_t size;
    size_t size_later;  // the stored file at the second read
    uint8_t read_code;
    uint8_t code;
  };
  const Case cases[] = {
      {"type 0", 0, 10, 10, 0, kTuningNotReadable},
      {"type 5", 5, 10, 10, 0, kTuningNotReadable},
      {"empty file", 2, 0, 0, 0, kTuningFileEmpty},
      {"no valid project", 2, 0, 0, 4, kTuningFileEmpty},
      {"read fails", 3, 10, 10, 6, kTuningFileReadFailed},
      {"file shrank", 1, 600, 500, 0, kTuningFileReadFailed},
      {"file grew", 1, 600, 700, 0, kTuningFileReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.file = pattern(c.size);
    link.file_later = pattern(c.size_later);
    link.changed = c.size_later != c.size;
    link.read_code = c.read_code;
    EXPECT_EQ(exchange(tuning_frame(2, 6, le16(c.type))), result_frame(6, c.code));
    EXPECT_FALSE(tuning_session.xfer.buffer);
  }
}

TEST_F(TuningProtocol, OutOfMemoryStopsWithoutAnAnswer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
  // An upload buffer the size of the whole address space cannot be had.
  link.file = pattern(10);
  link.reported_size = 0xFFFFFFF0;
  const Bytes first = tuning_frame(19, 1);
  const Bytes bytes = cat({first, tuning_frame(2, 2, le16(1))});
  // Runs in a child process, because the memory limit could not be lifted for the tests that
  // follow if it held for this one. The child's changes to link and log_lines are invisible to the
  // parent, so the child checks them itself and reports through its exit code.
  auto child = [&] {
    rlimit limit{1u << 30, 1u << 30};
    setrlimit(RLIMIT_AS, &limit);
    Run r = dispatch(bytes);
    // Consumed stops before the upload request, and the one frame sent is the platform reply: the
    // failed allocation is logged but gets no answer, unlike a critical hook code, which is sent
    // as 253.
    bool ok = r.result == kTuningNoMemory && r.consumed == first.size() &&
              link.sent.size() == 1 && !tuning_session.xfer.buffer &&
              log_lines == std::vector<std::string>{"Receive critical error: -3\r\n"};
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// ---- replies built by the dispatcher ----------------------------------------

TEST_F(TuningProtocol, ProjectInfoMustFitOneFrame) {
  // The largest text that fits: command and sequence (2), the 32-bit size (4) and 249 bytes make
  // 255, the most a one-byte length can hold. With 250 the length would wrap to 0, so that case
  // must be refused.
  link.info = pattern(249);
  Bytes reply = exchange(tuning_frame(27, 3));
  ASSERT_EQ(reply.size(), 257u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), cat({{0x33, 255, 28, 3}, le32(249)}));
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()), link.info);

  struct Case {
    const char* name;
    size_t size;
    bool has_info;
    int32_t code;
  };
  const Case unavailable[] = {
      {"too long", 250, true, 0},
      {"empty", 0, true, 0},
      {"no project", 0, false, 0},
      {"hook fails", 10, true, -3},
  };
  for (const Case& c : unavailable) {
    SCOPED_TRACE(c.name);
    link.info = pattern(c.size);
    link.has_info = c.has_info;
    link.info_code = c.code;
    EXPECT_EQ(exchange(tuning_frame(27, 4)), result_frame(4, kTuningNoProjectInfo));
  }
}

// Flag combinations select the state, and the trial seconds are reported only in state 4. The
// counter is 97 throughout, so the zeros in states 2 and 3 show that it is held back, not that it
// was zero.
TEST_F(TuningProtocol, DeviceStatusFollowsTheProjectSlots) {
  tuning_session.tuning_only = 0;
  // The flags are global and not touched by the fixture, so the test puts the old value back at
  // its end.
  const uint8_t saved_flags = FlashConfigState.flags;
  sys_trial_seconds.store(97);
  struct Case {
    uint8_t flags;
    uint8_t state;
    uint16_t trial;
  };
  const Case cases[] = {
      {0x01, 2, 0},   // running from 1014
      {0x02, 2, 0},   // running from 1017
      {0x19, 3, 0},   // new project in 1017, written, not started
      {0x15, 3, 0},   // new project in 1014, written, not started
      {0x09, 4, 97},  // new project in 1017 on trial
      {0x06, 4, 97},  // new project in 1014 on trial
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << int(c.flags));
    FlashConfigState.flags = c.flags;
    // The clock cannot be fixed here, so the reported time is bounded by readings before and after
    // the request. Seconds are widened to 64 bits before the multiplication, because microseconds
    // since the epoch do not fit in 32.
    OsTimeVal before = os_time_of_day();
    Bytes reply = exchange(tuning_frame(30, 0x42));
    OsTimeVal after = os_time_of_day();
    ASSERT_EQ(reply.size(), 15u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), (Bytes{0x33, 13, 29, 0x42}));
    int64_t sec = static_cast<int32_t>(byte_get_u32le(&reply[4]));
    int64_t usec = static_cast<int32_t>(byte_get_u32le(&reply[8]));
    int64_t t = sec * 1000000 + usec;
    EXPECT_GE(t, int64_t{before.sec} * 1000000 + before.usec);
    EXPECT_LE(t, int64_t{after.sec} * 1000000 + after.usec);
    EXPECT_EQ(reply[12], c.state);
    EXPECT_EQ(byte_get_u16le(&reply[13]), c.trial);
  }
  FlashConfigState.flags = saved_flags;
  sys_trial_seconds.store(0);
}

// ---- builders --------------------------------------------------------------

TEST_F(TuningProtocol, BuildersAreByteExact) {
  const Value v = {1, 0x0108, {0x00, 0x00, 0x80, 0x3F}};
  const CompactValue cv = {3, {1, 2, 3, 4}};
  struct Case {
    const char* name;
    // Held as a callable because each builder runs twice: once with an active session, and once
    // without, where it must send nothing.
    std::function<uint8_t()> build;
    Bytes frame;
  };
  // Value and trace element notices answer no request and carry sequence 0; the others repeat the
  // sequence given. The forced argument becomes 0 or 1 on the wire, so 2 is sent as 1. A Value
  // travels with its 16-bit flags, a CompactValue as type and four bytes only.
  const Case cases[] = {
      {"result ok", [] { return tuning_send_result(9, 0); }, {0x33, 3, 7, 9, 0}},
      {"result error", [] { return tuning_send_result(9, 21); }, {0x33, 3, 6, 9, 21}},
      {"chunk ack", [] { return tuning_ack_chunk(4); }, {0x33, 2, 5, 4}},
      {"value", [&] { return tuning_notify_value(0x0102, 1, v); },
       {0x33, 12, 11, 0, 0x02, 0x01, 1, 1, 0x08, 0x01, 0x00, 0x00, 0x80, 0x3F}},
      {"value with the flags' forced bit", [&] { return tuning_notify_value(7, 2, v); },
       {0x33, 12, 11, 0, 7, 0, 1, 1, 0x08, 0x01, 0x00, 0x00, 0x80, 0x3F}},
      {"value not forced", [&] { return tuning_notify_value(7, 0, v); },
       {0x33, 12, 11, 0, 7, 0, 0, 1, 0x08, 0x01, 0x00, 0x00, 0x80, 0x3F}},
      {"trace element", [] { return tuning_notify_trace_element(0x0A0B); },
       {0x33, 4, 15, 0, 0x0B, 0x0A}},
      {"tag parameter", [&] { return tuning_reply_tag_param(5, 0x0304, 2, cv); },
       {0x33, 10, 23, 5, 0x04, 0x03, 2, 3, 1, 2, 3, 4}},
      {"link options", [] { return tuning_reply_prep_con(6, 0x0506, 1, 0x0708); },
       {0x33, 7, 16, 6, 0x06, 0x05, 1, 0x08, 0x07}},
      {"forced state", [&] { return tuning_reply_forced_con(7, 0x0809, cv, 1); },
       {0x33, 10, 33, 7, 0x09, 0x08, 3, 1, 2, 3, 4, 1}},
      {"trace paused", [] { return tuning_notify_trace_paused(8, 0x0A0B); },
       {0x33, 4, 37, 8, 0x0B, 0x0A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link.sent.clear();
    EXPECT_EQ(c.build(), 0);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0], c.frame);

    tuning_session.active.store(0);
    link.sent.clear();
    EXPECT_EQ(c.build(), kTuningNotSent);
    EXPECT_TRUE(link.sent.empty());
    tuning_session.active.store(1);
  }
}

// A run of notices goes out as the very bytes of one notice after another,
// in order, in blocks of many frames; count 0 only pushes out what waits.
TEST_F(TuningProtocol, NoticeRunsAreTheSingleNoticesBytesInBlocks) {
  // 2500 notices of 14 bytes fill two blocks of 1024 and leave 452 for a third. Ids, flags and
  // value bytes vary with i, so a swapped, lost or repeated notice changes the stream.
  std::vector<ExsysNotice> run;
  Bytes expected;
  for (uint32_t i = 0; i < 2500; ++i) {
    const Value v{static_cast<uint8_t>(i % 5), static_cast<uint16_t>(i * 7),
                  {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0xA5, static_cast<uint8_t>(i % 3)}};
    const auto id = static_cast<uint16_t>(40000 + i);
    const uint8_t forced = i % 4 == 0 ? 1 : 0;
    run.push_back(ExsysNotice{id, forced, v});
    link.sent.clear();
    ASSERT_EQ(tuning_notify_value(id, forced, v), 0);
    // The expected bytes come from the single-notice builder, so the two ways of sending are held
    // to the same format and this test need not repeat the layout.
    expected.insert(expected.end(), link.sent[0].begin(), link.sent[0].end());
  }
  link.sent.clear();
  EXPECT_EQ(tuning_notify_values(run.data(), static_cast<uint32_t>(run.size())), 0);
  EXPECT_EQ(link.sent_bytes(), expected);
  ASSERT_EQ(link.sent.size(), 3u) << "1024 notices to a block";
  EXPECT_EQ(link.sent[0].size(), 1024u * 14);

  link.sent.clear();
  EXPECT_EQ(tuning_notify_values(nullptr, 0), 0);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].empty()) << "a push of what waits";

  tuning_session.active.store(0);
  link.sent.clear();
  EXPECT_EQ(tuning_notify_values(run.data(), 10), kTuningNotSent);
  EXPECT_TRUE(link.sent.empty());
  tuning_session.active.store(1);
}

// The socket write may go out in pieces; two senders must still never mix
// their frames.
std::mutex stream_lock;
Bytes stream;
int32_t send_bytewise(uint16_t length, const uint8_t* frame) {
  for (uint16_t i = 0; i < length; ++i) {
    {
      std::lock_guard<std::mutex> lock(stream_lock);
      stream.push_back(frame[i]);
    }
    // Gives the other senders a chance to get in between two bytes of a frame, which makes mixing
    // likely if sends are not serialised.
    std::this_thread::yield();
  }
  return 0;
}

TEST_F(TuningProtocol, ConcurrentSendersNeverInterleave) {
  TuningHooks h = kFakeHooks;
  h.send = send_bytewise;
  tuning_set_hooks(h);
  tuning_session.active.store(1);
  // The stream is global and not reset by the fixture; leftover bytes would upset the frame count.
  stream.clear();
  constexpr int kThreads = 4, kFrames = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kFrames; ++i) {
        // The thread number goes into the first value byte as well as the link id, so a notice put
        // together from two senders can be recognised.
        Value v{2, 0, {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0, 0}};
        // What reaches the wire, and in which order, is what the test looks at.
        if (i % 2)
          (void)tuning_notify_value(static_cast<uint16_t>(t), 0, v);
        else
          (void)tuning_notify_trace_element(static_cast<uint16_t>(t));
      }
    });
  for (std::thread& th : threads) th.join();

  int frames = 0;
  // Walks the stream by the length bytes. One interleaved byte shifts what follows, so it shows up
  // as a wrong start byte, a wrong size or a frame that runs past the end. Four threads with 100
  // frames each must give 400.
  for (size_t pos = 0; pos < stream.size(); ++frames) {
    ASSERT_EQ(stream[pos], 0x33) << "at " << pos;
    ASSERT_LE(pos + 2, stream.size());
    size_t size = stream[pos + 1] + 2u;
    ASSERT_LE(pos + size, stream.size());
    const uint8_t* f = &stream[pos];
    if (f[2] == 11) {
      EXPECT_EQ(size, 14u);
      // Offset 4 is the low byte of the link id and offset 10 the first value byte, after id (2),
      // forced (1), type (1) and flags (2).
      EXPECT_EQ(f[4], f[10]) << "link id and value come from one sender";
    } else {
      EXPECT_EQ(f[2], 15);
      EXPECT_EQ(size, 6u);
    }
    pos += size;
  }
  EXPECT_EQ(frames, kThreads * kFrames);
}

}  // namespace
