// UA TCP framing and secure-conversation chunks (SecurityPolicy#None only:
// no signature, no padding).
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "libs/uastack/ua_internal.h"

namespace {

// Builds outgoing UA TCP messages and cuts the incoming byte stream back into whole ones. A
// service message is encoded by ua_send_service, split to the peer's limits by ua_send_chunks and
// handed to the connection's own function pointers by send_bytes; messages without a channel go
// through ua_send_raw instead. Each header is written with a zero size that is patched at offset 4
// once the length is known. In the other direction ua_framer_feed keeps an unfinished tail in the
// connection's incompleteMessage until the next call.
void put_header(std::vector<uint8_t> *out, const char *type, char chunk) {
  out->push_back(static_cast<uint8_t>(type[0]));
  out->push_back(static_cast<uint8_t>(type[1]));
  out->push_back(static_cast<uint8_t>(type[2]));
  out->push_back(static_cast<uint8_t>(chunk));
  ua_put_u32(out, 0);  // size, set when the chunk is complete
}

[[nodiscard]] UA_StatusCode send_bytes(UA_Connection *conn, const std::vector<uint8_t> &bytes) {
  if (!conn->getSendBuffer || !conn->send) return UA_STATUSCODE_BADINTERNALERROR;
  UA_ByteString buf{0, nullptr};
  UA_StatusCode rv = conn->getSendBuffer(conn, bytes.size(), &buf);
  if (rv != UA_STATUSCODE_GOOD) return rv;
  if (buf.length < bytes.size()) {
    if (conn->releaseSendBuffer) conn->releaseSendBuffer(conn, &buf);
    return UA_STATUSCODE_BADCOMMUNICATIONERROR;
  }
  std::memcpy(buf.data, bytes.data(), bytes.size());
  buf.length = bytes.size();
  return conn->send(conn, &buf);  // releases buf
}

}  // namespace

// ERR body: u32 error code, String reason.
void ua_send_error(UA_Connection *conn, UA_StatusCode code, const char *reason) {
  std::vector<uint8_t> body;
  ua_put_u32(&body, code);
  UA_String r = UA_STRING(const_cast<char *>(reason));
  (void)UA_encodeBinary(&r, &UA_TYPES[UA_TYPES_STRING], &body);  // a short text always encodes
  (void)ua_send_raw(conn, "ERR", body);  // best effort: the connection is closed next
}

UA_StatusCode ua_send_raw(UA_Connection *conn, const char *type, const std::vector<uint8_t> &body) {
  std::vector<uint8_t> msg;
  put_header(&msg, type, 'F');
  msg.insert(msg.end(), body.begin(), body.end());
  // The size counts the 8 header bytes too: a 20-byte body gives 28.
  ua_set_u32(&msg, 4, static_cast<uint32_t>(msg.size()));
  return send_bytes(conn, msg);
}

// MSG/CLO chunk: header(8) | channel id u32 | token id u32 | sequence u32 | request id u32 | body
// OPN chunk:     header(8) | channel id u32 | policy uri String | sender cert -1 |
//                receiver thumbprint -1 | sequence u32 | request id u32 | body
UA_StatusCode ua_send_chunks(UA_Connection *conn, const char *msgType, uint32_t channelId,
                             uint32_t tokenId, uint32_t *sequenceNumber, uint32_t requestId,
                             const std::vector<uint8_t> &body) {
  bool asym = std::strcmp(msgType, "OPN") == 0;
  std::vector<uint8_t> sec;
  if (asym) {
    UA_String uri = UA_STRING(const_cast<char *>(UA_SECURITY_POLICY_NONE_URI));
    (void)UA_encodeBinary(&uri, &UA_TYPES[UA_TYPES_STRING], &sec);  // a short text always encodes
    ua_put_u32(&sec, 0xFFFFFFFFu);
    ua_put_u32(&sec, 0xFFFFFFFFu);
  } else {
    ua_put_u32(&sec, tokenId);
  }
  size_t overhead = kUaTcpHeaderSize + 4 + sec.size() + 8;
  size_t limit = conn->remoteConf.recvBufferSize ? conn->remoteConf.recvBufferSize : 65535;
  if (limit <= overhead) return UA_STATUSCODE_BADCOMMUNICATIONERROR;
  size_t room = limit - overhead;
  size_t chunks = body.empty() ? 1 : (body.size() + room - 1) / room;
  if (conn->remoteConf.maxChunkCount && chunks > conn->remoteConf.maxChunkCount)
    return UA_STATUSCODE_BADRESPONSETOOLARGE;
  if (conn->remoteConf.maxMessageSize && body.size() > conn->remoteConf.maxMessageSize)
    return UA_STATUSCODE_BADRESPONSETOOLARGE;
  if (asym && chunks > 1) return UA_STATUSCODE_BADENCODINGLIMITSEXCEEDED;
  size_t at = 0;
  for (size_t i = 0; i < chunks; ++i) {
    size_t n = std::min(room, body.size() - at);
    std::vector<uint8_t> chunk;
    chunk.reserve(overhead + n);
    put_header(&chunk, msgType, i + 1 == chunks ? 'F' : 'C');
    ua_put_u32(&chunk, channelId);
    chunk.insert(chunk.end(), sec.begin(), sec.end());
    ua_put_u32(&chunk, ++*sequenceNumber);
    ua_put_u32(&chunk, requestId);
    chunk.insert(chunk.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                 body.begin() + static_cast<std::ptrdiff_t>(at + n));
    ua_set_u32(&chunk, 4, static_cast<uint32_t>(chunk.size()));
    UA_StatusCode rv = send_bytes(conn, chunk);
    if (rv != UA_STATUSCODE_GOOD) return rv;
    at += n;
  }
  return UA_STATUSCODE_GOOD;
}

UA_StatusCode ua_send_service(UA_Connection *conn, const char *msgType, uint32_t channelId,
                              uint32_t tokenId, uint32_t *sequenceNumber, uint32_t requestId,
                              const void *msg, const UA_DataType *type) {
  std::vector<uint8_t> body;
  // The encoding id goes in front of the message because the receiver picks the type to decode
  // from it.
  UA_NodeId id = UA_NODEID_NUMERIC(0, type->binaryEncodingId);
  UA_StatusCode rv = UA_encodeBinary(&id, &UA_TYPES[UA_TYPES_NODEID], &body);
  if (rv == UA_STATUSCODE_GOOD) rv = UA_encodeBinary(msg, type, &body);
  if (rv != UA_STATUSCODE_GOOD) return rv;
  return ua_send_chunks(conn, msgType, channelId, tokenId, sequenceNumber, requestId, body);
}

// Answers false when a header announces an impossible size. The pointer given to onMessage lies in
// a local buffer and is valid just for that call.
bool ua_framer_feed(UaFramer *f, const UA_ByteString *bytes,
                    void (*onMessage)(void *ctx, const uint8_t *msg, size_t len), void *ctx) {
  UA_Connection *conn = f->conn;
  UA_ByteString &pending = conn->incompleteMessage;
  const uint8_t *src = bytes && bytes->length ? bytes->data : nullptr;
  size_t srcLen = src ? bytes->length : 0;
  // Work on the pending bytes followed by the new ones.
  std::vector<uint8_t> work;
  if (pending.length) work.assign(pending.data, pending.data + pending.length);
  if (srcLen) work.insert(work.end(), src, src + srcLen);
  UA_ByteString_deleteMembers(&pending);
  size_t at = 0;
  bool ok = true;
  while (work.size() - at >= kUaTcpHeaderSize) {
    ByteCursor c = byte_cursor_make(work.data() + at + 4, 4);
    uint32_t size = 0;
    byte_cursor_u32le(c, &size);
    // A size below the header length could not move the loop forward, and one above the limit is
    // refused before its bytes are collected.
    if (size < kUaTcpHeaderSize || size > f->limit) {
      ok = false;
      break;
    }
    if (work.size() - at < size) break;
    onMessage(ctx, work.data() + at, size);
    at += size;
    // The callback may have closed the connection; the remaining bytes are then dropped instead of
    // being stored for it.
    if (conn->state == UA_CONNECTION_CLOSED) return ok;
  }
  if (ok && at < work.size()) {
    size_t rest = work.size() - at;
    if (UA_ByteString_allocBuffer(&pending, rest) == UA_STATUSCODE_GOOD)
      std::memcpy(pending.data, work.data() + at, rest);
  }
  return ok;
}

UA_StatusCode ua_random_bytes(UA_ByteString *out, size_t n) {
  UA_StatusCode rv = UA_ByteString_allocBuffer(out, n);
  if (rv != UA_STATUSCODE_GOOD) return rv;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  if (fd >= 0) {
    // A read may deliver fewer bytes than asked, so the loop goes on until n are there or a read
    // gives nothing.
    while (got < n) {
      ssize_t r = read(fd, out->data + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    close(fd);
  }
  // Nonces only identify here (no policy signs with them): fall back to the clock.
  for (size_t i = got; i < n; ++i)
    out->data[i] = static_cast<UA_Byte>(UA_DateTime_nowMonotonic() >> ((i % 8) * 8)) ^ static_cast<UA_Byte>(i * 37);
  return UA_STATUSCODE_GOOD;
}

void ua_logf(UA_Logger logger, UA_LogLevel level, UA_LogCategory cat, const char *fmt, ...) {
  if (!logger) return;
  va_list ap;
  va_start(ap, fmt);
  logger(level, cat, fmt, ap);
  va_end(ap);
}

// The header still belongs to the channel's session; null when there is no channel or no session.
UA_SessionHeader *UA_SecureChannel_firstSession(UA_SecureChannel *channel) {
  if (!channel || channel->sessions.empty()) return nullptr;
  return &channel->sessions.front()->header;
}

void UA_Connection_deleteMembers(UA_Connection *connection) {
  UA_ByteString_deleteMembers(&connection->incompleteMessage);
}

const UA_ConnectionConfig UA_ConnectionConfig_default = {0, 65535, 65535, 0, 0};
