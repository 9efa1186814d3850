/*
 * Talks to a server on the loopback address over one TCP socket, in frames of a start byte, a
 * length byte, a command, a sequence number and a body. Outgoing requests go through send(), while
 * received bytes collect in rx_, from which next() cuts one whole frame at a time. The waiting
 * methods loop over next() against a single deadline, so frames they skip do not extend the wait.
 * connect() must succeed first; until then, and after close(), sending and receiving fail at once.
 */
#include "e2e/tuning_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kStart = 0x33;
// The length byte counts what follows it, at most 255, and the start and length bytes add 2.
constexpr size_t kMaxFrame = 257;
// Chunk room: 257 bytes less the 15 header bytes of the first chunk frame
// and the 11 of a later one.
constexpr size_t kFirstChunk = kMaxFrame - 15;
constexpr size_t kNextChunk = kMaxFrame - 11;

// Clamped at 0 because poll() takes a negative timeout as wait without limit.
int ms_left(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void put_u16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, so 0x11223344 goes out as 44 33 22 11.
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  put_u16(b, static_cast<uint16_t>(v));
  put_u16(b, static_cast<uint16_t>(v >> 16));
}

}  // namespace

// Retries every 20 ms while the server is not listening yet. The deadline is checked after an
// attempt, so even a timeout of 0 tries once.
bool TuningClient::connect(uint16_t port, int timeout_ms) {
  close();
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    close();
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Dropping rx_ keeps the tail of one connection from being parsed as the start of the next.
// Calling it twice does no harm, as fd_ is -1 by then.
void TuningClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  rx_.clear();
}

bool TuningClient::send(uint8_t command, uint8_t sequence, std::span<const uint8_t> body) {
  // The largest body is 253 bytes, for which the length byte becomes 253 + 2 = 255 and still fits.
  if (fd_ < 0 || body.size() + 4 > kMaxFrame) return false;
  std::vector<uint8_t> f{kStart, static_cast<uint8_t>(body.size() + 2), command, sequence};
  f.insert(f.end(), body.begin(), body.end());
  size_t sent = 0;
  while (sent < f.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the test
    // process. A short write resumes at the first unsent byte.
    ssize_t n = ::send(fd_, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<TuningFrame> TuningClient::next(int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A length of 3 means command, sequence and one body byte, 5 bytes in all. Buffered frames are
    // served before the socket is polled, and bytes beyond the frame stay for the following call.
    if (rx_.size() >= 2 && rx_[0] == kStart && rx_.size() >= rx_[1] + 2u && rx_[1] >= 2) {
      TuningFrame f;
      f.command = rx_[2];
      f.sequence = rx_[3];
      f.body.assign(rx_.begin() + 4, rx_.begin() + rx_[1] + 2);
      rx_.erase(rx_.begin(), rx_.begin() + rx_[1] + 2);
      return f;
    }
    // The bad bytes stay in rx_, so later calls fail as well until close() clears it.
    if (!rx_.empty() && (rx_[0] != kStart || (rx_.size() >= 2 && rx_[1] < 2))) return std::nullopt;
    if (fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, ms_left(end));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    uint8_t buf[1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    rx_.insert(rx_.end(), buf, buf + n);
  }
}

// Frames with other commands are dropped, and the sequence number of the reply is not compared.
std::optional<TuningFrame> TuningClient::wait_for(uint8_t command, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    std::optional<TuningFrame> f = next(ms_left(end));
    if (!f) return std::nullopt;
    if (f->command == command) return f;
  }
  return std::nullopt;
}

int TuningClient::wait_result(int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    std::optional<TuningFrame> f = next(ms_left(end));
    if (!f) return -1;
    if (f->command == kTcResultOk || f->command == kTcResultError) return f->u8(0);
  }
  return -1;
}

std::optional<TuningFrame> TuningClient::ask(uint8_t command, std::span<const uint8_t> body,
                                             uint8_t reply_command, int timeout_ms) {
  if (!send(command, ++sequence_, body)) return std::nullopt;
  return wait_for(reply_command, timeout_ms);
}

// Sends one chunk and waits for its answer before the next: 500 bytes go as 242, 246 and 12. Empty
// data still sends one frame, with size 0 and no more to follow.
int TuningClient::download(uint16_t file_type, std::span<const uint8_t> data, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t pos = 0;
  bool first = true;
  for (;;) {
    const size_t room = first ? kFirstChunk : kNextChunk;
    const size_t n = std::min(room, data.size() - pos);
    const bool more = pos + n < data.size();
    std::vector<uint8_t> body;
    put_u16(body, file_type);
    if (first) put_u32(body, static_cast<uint32_t>(data.size()));
    put_u32(body, static_cast<uint32_t>(n));
    body.push_back(more ? 1 : 0);
    body.insert(body.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    if (!send(first ? 1 : 4, ++sequence_, body)) return -1;
    pos += n;
    first = false;
    std::optional<TuningFrame> f = next(ms_left(end));
    if (!f) return -1;
    // An acknowledgement counts only while chunks remain; after the last one a result frame is
    // required. A result frame ends the transfer at whatever chunk it arrives.
    if (f->command == kTcChunkAck && more) continue;
    if (f->command == kTcResultOk || f->command == kTcResultError) return f->u8(0);
    return -1;
  }
}

int TuningClient::run_state(int timeout_ms) {
  std::optional<TuningFrame> f = ask(30, {}, 29, timeout_ms);
  return f ? f->u8(8) : -1;
}

// Does not use ask(), which would skip an error result and wait on until the timeout. The 64-bit
// return keeps -1 apart from every 32-bit size.
int64_t TuningClient::project_info_size(int timeout_ms) {
  if (!send(27, ++sequence_)) return -1;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    std::optional<TuningFrame> f = next(ms_left(end));
    if (!f) return -1;
    if (f->command == 28) return f->u32(0);
    if (f->command == kTcResultError) return -1;
  }
  return -1;
}

std::optional<uint32_t> TuningClient::read_param(uint16_t tag, uint8_t number, int timeout_ms) {
  std::vector<uint8_t> body;
  put_u16(body, tag);
  body.push_back(number);
  // {u16 tag id, u8 index, CompactValue (u8 type, 4 bytes)}
  std::optional<TuningFrame> f = ask(21, body, 23, timeout_ms);
  // The reply must echo the tag and number asked for. Byte 3 holds the value's type, so the value
  // starts at offset 4 and is returned as its raw 32 bits.
  if (!f || f->u16(0) != tag || f->u8(2) != number) return std::nullopt;
  return f->u32(4);
}

int TuningClient::write_param(uint16_t tag, uint8_t number, uint32_t value, int timeout_ms) {
  std::vector<uint8_t> body;
  put_u16(body, tag);
  body.push_back(number);
  body.push_back(3);  // uint
  put_u32(body, value);
  if (!send(22, ++sequence_, body)) return -1;
  return wait_result(timeout_ms);
}
