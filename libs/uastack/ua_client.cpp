// OPC UA client: connect sequence, synchronous services and publishing.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "libs/uastack/ua_internal.h"

// Runs a client through connecting, securing a channel, opening a session and then calling
// services or receiving subscription data. Connecting goes Hello, OpenSecureChannel, optionally
// GetEndpoints and a new session, and a failed step ends in UA_Client_close. There is no thread
// here: receive reads the connection for whoever is waiting, and on_client_message either
// completes that wait or treats the message as a Publish answer. Notification callbacks can
// therefore run inside an unrelated synchronous call. Subscriptions get data only while
// UA_Client_runAsync is called repeatedly, since it keeps Publish requests outstanding at the
// server.
const UA_ClientConfig UA_ClientConfig_default = {
    5000,                        // timeout ms
    600000,                      // secure channel lifetime ms
    UA_Log_Stdout,               // logger
    {0, 65535, 65535, 0, 0},     // connection limits
    nullptr,                     // connection function
    nullptr,                     // state callback
    nullptr,                     // context
    10,                          // outstanding publish requests
    0,                           // connectivity check
};

namespace {

// Notifications are matched by clientHandle, which this client assigns; monitoredItemId is the
// server's id and is what the callbacks receive.
struct ClientItem {
  UA_UInt32 monitoredItemId;
  UA_UInt32 clientHandle;
  void *context;
  UA_Client_DataChangeNotificationCallback callback;
  UA_Client_DeleteMonitoredItemCallback deleteCallback;
};

// The id comes from the server's create response. Items live inside their subscription and
// disappear with it.
struct ClientSub {
  UA_UInt32 id;
  void *context;
  UA_Client_StatusChangeNotificationCallback statusChange;
  UA_Client_DeleteSubscriptionCallback deleteCallback;
  std::vector<ClientItem> items;
};

enum TokenKind { kAnonymous, kUserName };

}  // namespace

// The state of one client across connections. UA_Client_close resets what belongs to a channel or
// session, while the configuration, credentials and id counters survive for the next connect.
struct UA_Client {
  UA_ClientConfig config;
  UA_ClientState state;
  UA_Connection connection;
  // Zero until the server's open response supplies it; incoming MSG chunks must carry the same
  // value.
  UA_UInt32 channelId;
  UA_UInt32 tokenId;
  UA_DateTime renewAt;  // monotonic; 0: the token does not expire
  // One counter numbers the chunks of OPN, MSG and CLO alike, and it restarts with each new
  // connection.
  UA_UInt32 sendSequence;
  UA_UInt32 lastRequestId;
  UA_UInt32 lastRequestHandle;
  // Not reset on close, so items made after a reconnect get handles different from earlier ones
  // until the counter wraps.
  UA_UInt32 lastClientHandle;
  // Owned by the client as a deep copy; request headers merely borrow it.
  UA_NodeId authenticationToken;
  TokenKind tokenKind;
  std::string username;
  std::string password;
  // Taken from the endpoint list by get_endpoints; while empty, create_and_activate uses a default
  // name.
  std::string policyId;
  std::string endpointUrl;
  // Body bytes of the chunks received so far for a message whose final chunk is still due.
  std::vector<uint8_t> assembling;
  std::vector<ClientSub> subscriptions;
  std::vector<UA_UInt32> publishRequests;  // request ids in flight
  // Collected by handle_publish and carried to the server by the next Publish request.
  std::vector<UA_SubscriptionAcknowledgement> acks;
  bool publishPaused;  // the server has no subscription for us
  size_t publishCap;   // in-flight publish requests the server accepts (0: configured)
};

namespace {

// The callback runs on a real change only, and after the new state is stored, so it sees the new
// value.
void set_state(UA_Client *c, UA_ClientState s) {
  if (c->state == s) return;
  c->state = s;
  if (c->config.stateCallback) c->config.stateCallback(c, s);
}

// What receive is waiting for, living on the caller's stack. Exactly one of two things ends the
// wait early: done, or a bad transport code, which takes precedence. The response must begin with
// a UA_ResponseHeader, as failures are written through that type.
struct Wait {
  UA_UInt32 requestId;        // 0: none
  const UA_DataType *type;    // expected response
  void *response;
  bool done;
  UA_StatusCode transport;    // set when the connection failed
  const char *expect;         // message type awaited ("ACK", "OPN", "MSG")
};

// Delivers one Publish answer to the callbacks. The values passed on belong to r, which the caller
// frees afterwards, so a callback must copy what it wants to keep.
void handle_publish(UA_Client *c, UA_PublishResponse *r) {
  if (r->responseHeader.serviceResult != UA_STATUSCODE_GOOD) return;
  ClientSub *sub = nullptr;
  for (ClientSub &s : c->subscriptions)
    if (s.id == r->subscriptionId) sub = &s;
  if (!sub) return;
  UA_NotificationMessage &msg = r->notificationMessage;
  // An answer without notification data is a keep-alive and needs no acknowledgement.
  if (msg.notificationDataSize > 0)
    c->acks.push_back(UA_SubscriptionAcknowledgement{sub->id, msg.sequenceNumber});
  for (size_t i = 0; i < msg.notificationDataSize; ++i) {
    UA_ExtensionObject &e = msg.notificationData[i];
    // A body of unknown type was left undecoded and cannot be dispatched.
    if (e.encoding != UA_EXTENSIONOBJECT_DECODED) continue;
    if (e.content.decoded.type == &UA_TYPES[UA_TYPES_DATACHANGENOTIFICATION]) {
      auto *dcn = static_cast<UA_DataChangeNotification *>(e.content.decoded.data);
      for (size_t k = 0; k < dcn->monitoredItemsSize; ++k) {
        UA_MonitoredItemNotification &n = dcn->monitoredItems[k];
        // The callback may change the item list; look the item up each time.
        for (ClientSub &s : c->subscriptions) {
          if (s.id != r->subscriptionId) continue;
          for (const ClientItem &it : s.items)
            if (it.clientHandle == n.clientHandle) {
              // Copied because the callback may alter the vector that holds the item.
              ClientItem copy = it;
              if (copy.callback)
                copy.callback(c, s.id, s.context, copy.monitoredItemId, copy.context, &n.value);
              // Leaving here and in the outer loop also avoids stepping iterators that the
              // callback may have invalidated.
              break;
            }
          break;
        }
      }
    } else if (e.content.decoded.type == &UA_TYPES[UA_TYPES_STATUSCHANGENOTIFICATION]) {
      if (sub->statusChange)
        sub->statusChange(c, sub->id, sub->context,
                          static_cast<UA_StatusChangeNotification *>(e.content.decoded.data));
    }
  }
}

void on_client_message(UA_Client *c, Wait *w, const uint8_t *msg, size_t len) {
  ByteCursor cur = byte_cursor_make(msg + kUaTcpHeaderSize, len - kUaTcpHeaderSize);
  char chunk = static_cast<char>(msg[3]);
  if (std::memcmp(msg, "ERR", 3) == 0) {
    uint32_t code = 0;
    byte_cursor_u32le(cur, &code);
    w->transport = code ? code : UA_STATUSCODE_BADCONNECTIONCLOSED;
    return;
  }
  if (std::memcmp(msg, "ACK", 3) == 0) {
    // ACK: protocol version, receive buffer, send buffer, max message, max chunks.
    UA_ConnectionConfig peer{};
    byte_cursor_u32le(cur, &peer.protocolVersion);
    byte_cursor_u32le(cur, &peer.recvBufferSize);
    byte_cursor_u32le(cur, &peer.sendBufferSize);
    byte_cursor_u32le(cur, &peer.maxMessageSize);
    byte_cursor_u32le(cur, &peer.maxChunkCount);
    if (!byte_cursor_ok(cur) || peer.recvBufferSize < kUaMinBufferSize || peer.sendBufferSize < kUaMinBufferSize) {
      w->transport = UA_STATUSCODE_BADCONNECTIONREJECTED;
      return;
    }
    c->connection.remoteConf = peer;
    c->connection.remoteConf.recvBufferSize =
        std::min(peer.recvBufferSize, c->connection.localConf.sendBufferSize ? c->connection.localConf.sendBufferSize
                                                                             : peer.recvBufferSize);
    if (c->connection.localConf.recvBufferSize == 0 || peer.sendBufferSize < c->connection.localConf.recvBufferSize)
      c->connection.localConf.recvBufferSize = peer.sendBufferSize;
    c->connection.state = UA_CONNECTION_ESTABLISHED;
    if (w->expect && std::strcmp(w->expect, "ACK") == 0) w->done = true;
    return;
  }
  bool opn = std::memcmp(msg, "OPN", 3) == 0;
  bool sym = std::memcmp(msg, "MSG", 3) == 0;
  if (!opn && !sym) {
    w->transport = UA_STATUSCODE_BADTCPMESSAGETYPEINVALID;
    return;
  }
  uint32_t channelId = 0, seq = 0, requestId = 0;
  byte_cursor_u32le(cur, &channelId);
  if (opn) {
    UA_String uri{}, cert{}, thumb{};
    bool ok = UA_decodeBinary(cur, &uri, &UA_TYPES[UA_TYPES_STRING]) == UA_STATUSCODE_GOOD &&
              UA_decodeBinary(cur, &cert, &UA_TYPES[UA_TYPES_BYTESTRING]) == UA_STATUSCODE_GOOD &&
              UA_decodeBinary(cur, &thumb, &UA_TYPES[UA_TYPES_BYTESTRING]) == UA_STATUSCODE_GOOD;
    UA_String_deleteMembers(&uri);
    UA_String_deleteMembers(&cert);
    UA_String_deleteMembers(&thumb);
    if (!ok) {
      w->transport = UA_STATUSCODE_BADDECODINGERROR;
      return;
    }
  } else {
    uint32_t tokenId = 0;
    byte_cursor_u32le(cur, &tokenId);
    if (channelId != c->channelId) {
      w->transport = UA_STATUSCODE_BADSECURECHANNELIDINVALID;
      return;
    }
  }
  byte_cursor_u32le(cur, &seq);
  byte_cursor_u32le(cur, &requestId);
  if (!byte_cursor_ok(cur)) {
    w->transport = UA_STATUSCODE_BADDECODINGERROR;
    return;
  }
  std::span<const uint8_t> rest;
  byte_cursor_bytes(cur, byte_cursor_left(cur), &rest);
  if (chunk == 'A') {
    c->assembling.clear();
    return;
  }
  if (c->assembling.size() + rest.size() > kUaMaxAssembledMessage) {
    w->transport = UA_STATUSCODE_BADTCPMESSAGETOOLARGE;
    return;
  }
  c->assembling.insert(c->assembling.end(), rest.begin(), rest.end());
  if (chunk == 'C') return;
  std::vector<uint8_t> body;
  body.swap(c->assembling);
  ByteCursor bc = byte_cursor_make(body.data(), body.size());
  UA_NodeId typeId{};
  if (UA_decodeBinary(bc, &typeId, &UA_TYPES[UA_TYPES_NODEID]) != UA_STATUSCODE_GOOD) {
    w->transport = UA_STATUSCODE_BADDECODINGERROR;
    return;
  }
  const UA_DataType *t = UA_findDataTypeByBinaryId(&typeId);
  UA_NodeId_deleteMembers(&typeId);
  if (w->requestId && requestId == w->requestId) {
    if (t == w->type) {
      if (UA_decodeBinary(bc, w->response, t) != UA_STATUSCODE_GOOD)
        static_cast<UA_ResponseHeader *>(w->response)->serviceResult = UA_STATUSCODE_BADDECODINGERROR;
    } else if (t == &UA_TYPES[UA_TYPES_SERVICEFAULT]) {
      UA_ServiceFault f{};
      (void)UA_decodeBinary(bc, &f, t);  // a fault that does not decode leaves f empty: the fallback code stands
      static_cast<UA_ResponseHeader *>(w->response)->serviceResult =
          f.responseHeader.serviceResult ? f.responseHeader.serviceResult : UA_STATUSCODE_BADUNEXPECTEDERROR;
      UA_ServiceFault_deleteMembers(&f);
    } else {
      static_cast<UA_ResponseHeader *>(w->response)->serviceResult = UA_STATUSCODE_BADUNEXPECTEDERROR;
    }
    w->done = true;
    return;
  }
  auto pr = std::find(c->publishRequests.begin(), c->publishRequests.end(), requestId);
  if (pr == c->publishRequests.end()) return;  // an answer nobody waits for any more
  c->publishRequests.erase(pr);
  UA_StatusCode fault = UA_STATUSCODE_GOOD;
  UA_PublishResponse r{};
  if (t == &UA_TYPES[UA_TYPES_PUBLISHRESPONSE]) {
    if (UA_decodeBinary(bc, &r, t) != UA_STATUSCODE_GOOD) return;
    fault = r.responseHeader.serviceResult;
  } else if (t == &UA_TYPES[UA_TYPES_SERVICEFAULT]) {
    UA_ServiceFault f{};
    if (UA_decodeBinary(bc, &f, t) != UA_STATUSCODE_GOOD) return;
    fault = f.responseHeader.serviceResult;
    UA_ServiceFault_deleteMembers(&f);
  } else {
    return;
  }
  switch (fault) {
    case UA_STATUSCODE_BADSESSIONIDINVALID:
    case UA_STATUSCODE_BADSESSIONCLOSED:
    case UA_STATUSCODE_BADSESSIONNOTACTIVATED:
      // The server ended the session: what depends on it must start afresh.
      w->transport = fault;
      break;
    case UA_STATUSCODE_BADNOSUBSCRIPTION:
      c->publishPaused = true;  // until a subscription is made again
      break;
    case UA_STATUSCODE_BADTOOMANYPUBLISHREQUESTS:
      c->publishCap = c->publishRequests.size() > 0 ? c->publishRequests.size() : 1;
      break;
    default:
      break;
  }
  if (t != &UA_TYPES[UA_TYPES_PUBLISHRESPONSE]) return;
  handle_publish(c, &r);
  UA_PublishResponse_deleteMembers(&r);
}

struct FeedCtx {
  UA_Client *client;
  Wait *wait;
};

// The framer goes on to the next message in its buffer after a failure, so the later ones are
// skipped here and the first failure code is preserved.
void feed_one(void *p, const uint8_t *msg, size_t len) {
  auto *f = static_cast<FeedCtx *>(p);
  if (f->wait->transport != UA_STATUSCODE_GOOD) return;
  on_client_message(f->client, f->wait, msg, len);
}

// Reads until the wait is done, the connection fails or timeoutMs passed.
// Answers Good, BadTimeout or the transport failure.
[[nodiscard]] UA_StatusCode receive(UA_Client *c, Wait *w, UA_UInt32 timeoutMs) {
  UA_Connection *conn = &c->connection;
  UA_DateTime deadline = UA_DateTime_nowMonotonic() + static_cast<UA_DateTime>(timeoutMs) * UA_DATETIME_MSEC;
  do {
    if (conn->state == UA_CONNECTION_CLOSED || !conn->recv) return UA_STATUSCODE_BADCONNECTIONCLOSED;
    UA_DateTime left = deadline - UA_DateTime_nowMonotonic();
    UA_UInt32 ms = left > 0 ? static_cast<UA_UInt32>(left / UA_DATETIME_MSEC) : 0;
    UA_ByteString buf{0, nullptr};
    UA_StatusCode rv = conn->recv(conn, &buf, ms);
    if (rv != UA_STATUSCODE_GOOD) return rv == UA_STATUSCODE_BADTIMEOUT ? rv : UA_STATUSCODE_BADCONNECTIONCLOSED;
    if (buf.length > 0) {
      FeedCtx fc{c, w};
      size_t limit = conn->localConf.recvBufferSize ? conn->localConf.recvBufferSize : 65535;
      UaFramer f{conn, limit};
      bool ok = ua_framer_feed(&f, &buf, feed_one, &fc);
      if (conn->releaseRecvBuffer) conn->releaseRecvBuffer(conn, &buf);
      if (!ok && w->transport == UA_STATUSCODE_GOOD) w->transport = UA_STATUSCODE_BADTCPMESSAGETOOLARGE;
    }
    if (w->transport != UA_STATUSCODE_GOOD) return w->transport;
    if (w->done) return UA_STATUSCODE_GOOD;
  } while (UA_DateTime_nowMonotonic() < deadline);
  return UA_STATUSCODE_BADTIMEOUT;
}

// The token is assigned without a deep copy, so the header must not be freed as if it owned it.
void fill_header(UA_Client *c, UA_RequestHeader *h) {
  h->authenticationToken = c->authenticationToken;
  h->timestamp = UA_DateTime_now();
  h->requestHandle = ++c->lastRequestHandle;
  h->timeoutHint = c->config.timeout;
}

UA_UInt32 next_request_id(UA_Client *c) {
  // On wrap-around the value 0 is passed over, as Wait uses it for no request.
  if (++c->lastRequestId == 0) ++c->lastRequestId;
  return c->lastRequestId;
}

// Sends a request and waits for its response (initialised here).
void service(UA_Client *c, const void *request, const UA_DataType *reqType, void *response,
             const UA_DataType *respType, const char *msgType) {
  UA_init(response, respType);
  auto *rh = static_cast<UA_ResponseHeader *>(response);
  if (c->connection.state != UA_CONNECTION_ESTABLISHED) {
    rh->serviceResult = UA_STATUSCODE_BADSERVERNOTCONNECTED;
    return;
  }
  // The request header is lent the client's token and handle for the send.
  auto *req = static_cast<UA_RequestHeader *>(const_cast<void *>(request));
  UA_RequestHeader saved = *req;
  fill_header(c, req);
  UA_UInt32 requestId = next_request_id(c);
  UA_StatusCode rv = ua_send_service(&c->connection, msgType, c->channelId, c->tokenId, &c->sendSequence, requestId,
                                     request, reqType);
  *req = saved;
  if (rv != UA_STATUSCODE_GOOD) {
    rh->serviceResult = rv == UA_STATUSCODE_BADENCODINGLIMITSEXCEEDED || rv == UA_STATUSCODE_BADRESPONSETOOLARGE
                            ? UA_STATUSCODE_BADREQUESTTOOLARGE
                            : UA_STATUSCODE_BADCONNECTIONCLOSED;
    if (rh->serviceResult == UA_STATUSCODE_BADCONNECTIONCLOSED) (void)UA_Client_close(c);
    return;
  }
  Wait w{requestId, respType, response, false, UA_STATUSCODE_GOOD, "MSG"};
  rv = receive(c, &w, c->config.timeout);
  if (rv != UA_STATUSCODE_GOOD) {
    // A lost or silent server ends the session and the channel.
    UA_deleteMembers(response, respType);
    rh->serviceResult = UA_STATUSCODE_BADCONNECTIONCLOSED;
    (void)UA_Client_close(c);
  }
}

[[nodiscard]] UA_StatusCode send_hello(UA_Client *c, const char *url) {
  // HEL: protocol version, receive buffer, send buffer, max message, max chunks, endpoint URL.
  const UA_ConnectionConfig &l = c->connection.localConf;
  std::vector<uint8_t> body;
  ua_put_u32(&body, l.protocolVersion);
  ua_put_u32(&body, l.recvBufferSize);
  ua_put_u32(&body, l.sendBufferSize);
  ua_put_u32(&body, l.maxMessageSize);
  ua_put_u32(&body, l.maxChunkCount);
  UA_String u = UA_STRING(const_cast<char *>(url ? url : ""));
  if (u.length > kUaMaxEndpointUrl) return UA_STATUSCODE_BADTCPENDPOINTURLINVALID;
  if (u.length == 0) u.data = static_cast<UA_Byte *>(UA_EMPTY_ARRAY_SENTINEL);  // empty, not null
  (void)UA_encodeBinary(&u, &UA_TYPES[UA_TYPES_STRING], &body);  // a URL this short always encodes
  // Until the Acknowledge the peer's buffer is unknown; the Hello is small.
  return ua_send_raw(&c->connection, "HEL", body);
}

[[nodiscard]] UA_StatusCode open_channel(UA_Client *c, bool renew = false) {
  UA_OpenSecureChannelRequest req{};
  req.clientProtocolVersion = 0;
  req.requestType = renew ? UA_SECURITYTOKENREQUESTTYPE_RENEW : UA_SECURITYTOKENREQUESTTYPE_ISSUE;
  req.securityMode = UA_MESSAGESECURITYMODE_NONE;
  req.requestedLifetime = c->config.secureChannelLifeTime;
  if (!renew) {
    c->channelId = 0;
    c->tokenId = 0;
  }
  c->renewAt = 0;
  UA_OpenSecureChannelResponse resp{};
  req.requestHeader.timestamp = UA_DateTime_now();
  req.requestHeader.requestHandle = ++c->lastRequestHandle;
  req.requestHeader.timeoutHint = c->config.timeout;
  UA_UInt32 requestId = next_request_id(c);
  UA_StatusCode rv = ua_send_service(&c->connection, "OPN", c->channelId, 0, &c->sendSequence, requestId, &req,
                                     &UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST]);
  if (rv != UA_STATUSCODE_GOOD) return rv;
  Wait w{requestId, &UA_TYPES[UA_TYPES_OPENSECURECHANNELRESPONSE], &resp, false, UA_STATUSCODE_GOOD, "OPN"};
  rv = receive(c, &w, c->config.timeout);
  if (rv == UA_STATUSCODE_GOOD) rv = resp.responseHeader.serviceResult;
  if (rv == UA_STATUSCODE_GOOD) {
    c->channelId = resp.securityToken.channelId;
    c->tokenId = resp.securityToken.tokenId;
    // Renewed at three quarters of the lifetime, as servers drop a channel whose token ran out.
    UA_UInt32 life = resp.securityToken.revisedLifetime;
    if (life) c->renewAt = UA_DateTime_nowMonotonic() + static_cast<UA_DateTime>(life) * UA_DATETIME_MSEC * 3 / 4;
  }
  UA_OpenSecureChannelResponse_deleteMembers(&resp);
  return rv;
}

[[nodiscard]] UA_StatusCode renew_if_due(UA_Client *c) {
  if (!c->renewAt || UA_DateTime_nowMonotonic() < c->renewAt) return UA_STATUSCODE_GOOD;
  return open_channel(c, true);
}

// A token policy without a URI of its own takes the endpoint's, and get_endpoints calls this for
// None endpoints alone.
bool is_none_or_empty(const UA_String *s) {
  UA_String none = UA_STRING(const_cast<char *>(UA_SECURITY_POLICY_NONE_URI));
  return s->length == 0 || UA_String_equal(s, &none);
}

[[nodiscard]] UA_StatusCode get_endpoints(UA_Client *c) {
  UA_GetEndpointsRequest req{};
  req.endpointUrl = UA_STRING(const_cast<char *>(c->endpointUrl.c_str()));
  UA_GetEndpointsResponse resp;
  service(c, &req, &UA_TYPES[UA_TYPES_GETENDPOINTSREQUEST], &resp, &UA_TYPES[UA_TYPES_GETENDPOINTSRESPONSE], "MSG");
  UA_StatusCode rv = resp.responseHeader.serviceResult;
  if (rv == UA_STATUSCODE_GOOD) {
    rv = UA_STATUSCODE_BADINTERNALERROR;
    UA_String none = UA_STRING(const_cast<char *>(UA_SECURITY_POLICY_NONE_URI));
    UA_String tcp = UA_STRING(const_cast<char *>(UA_TRANSPORT_PROFILE_UATCP));
    UA_UserTokenType want = c->tokenKind == kUserName ? UA_USERTOKENTYPE_USERNAME : UA_USERTOKENTYPE_ANONYMOUS;
    for (size_t i = 0; i < resp.endpointsSize && rv != UA_STATUSCODE_GOOD; ++i) {
      const UA_EndpointDescription &e = resp.endpoints[i];
      if (!UA_String_equal(&e.securityPolicyUri, &none)) continue;
      if (e.transportProfileUri.length && !UA_String_equal(&e.transportProfileUri, &tcp)) continue;
      for (size_t k = 0; k < e.userIdentityTokensSize; ++k) {
        const UA_UserTokenPolicy &p = e.userIdentityTokens[k];
        if (p.tokenType != want || !is_none_or_empty(&p.securityPolicyUri)) continue;
        c->policyId.assign(reinterpret_cast<const char *>(p.policyId.data), p.policyId.length);
        rv = UA_STATUSCODE_GOOD;
        break;
      }
    }
  }
  UA_GetEndpointsResponse_deleteMembers(&resp);
  return rv;
}

[[nodiscard]] UA_StatusCode create_and_activate(UA_Client *c) {
  UA_CreateSessionRequest cs{};
  cs.clientDescription.applicationUri = UA_STRING(const_cast<char *>("urn:tarvend.client.application"));
  cs.clientDescription.applicationName = UA_LOCALIZEDTEXT(const_cast<char *>("en"), const_cast<char *>("tarvend"));
  cs.clientDescription.applicationType = UA_APPLICATIONTYPE_CLIENT;
  cs.endpointUrl = UA_STRING(const_cast<char *>(c->endpointUrl.c_str()));
  cs.sessionName = UA_STRING(const_cast<char *>("tarvend session"));
  cs.requestedSessionTimeout = 1200000;
  cs.maxResponseMessageSize = 0;
  UA_ByteString nonce{};
  (void)ua_random_bytes(&nonce, 32);  // SecurityPolicy#None asks for no nonce: an empty one does
  cs.clientNonce = nonce;
  UA_CreateSessionResponse csr;
  service(c, &cs, &UA_TYPES[UA_TYPES_CREATESESSIONREQUEST], &csr, &UA_TYPES[UA_TYPES_CREATESESSIONRESPONSE], "MSG");
  UA_ByteString_deleteMembers(&nonce);
  UA_StatusCode rv = csr.responseHeader.serviceResult;
  if (rv == UA_STATUSCODE_GOOD) {
    UA_NodeId_deleteMembers(&c->authenticationToken);
    rv = UA_NodeId_copy(&csr.authenticationToken, &c->authenticationToken);
  }
  UA_CreateSessionResponse_deleteMembers(&csr);
  if (rv != UA_STATUSCODE_GOOD) return rv;
  c->subscriptions.clear();
  c->publishRequests.clear();
  c->acks.clear();

  UA_ActivateSessionRequest as{};
  UA_AnonymousIdentityToken anon{};
  UA_UserNameIdentityToken user{};
  std::string policy = c->policyId.empty() ? (c->tokenKind == kUserName ? "username" : "anonymous") : c->policyId;
  as.userIdentityToken.encoding = UA_EXTENSIONOBJECT_DECODED_NODELETE;
  if (c->tokenKind == kUserName) {
    user.policyId = UA_STRING(const_cast<char *>(policy.c_str()));
    user.userName = UA_STRING(const_cast<char *>(c->username.c_str()));
    user.password = UA_STRING(const_cast<char *>(c->password.c_str()));
    if (!user.password.data) user.password.data = static_cast<UA_Byte *>(UA_EMPTY_ARRAY_SENTINEL);
    as.userIdentityToken.content.decoded.type = &UA_TYPES[UA_TYPES_USERNAMEIDENTITYTOKEN];
    as.userIdentityToken.content.decoded.data = &user;
  } else {
    anon.policyId = UA_STRING(const_cast<char *>(policy.c_str()));
    as.userIdentityToken.content.decoded.type = &UA_TYPES[UA_TYPES_ANONYMOUSIDENTITYTOKEN];
    as.userIdentityToken.content.decoded.data = &anon;
  }
  UA_ActivateSessionResponse asr;
  service(c, &as, &UA_TYPES[UA_TYPES_ACTIVATESESSIONREQUEST], &asr, &UA_TYPES[UA_TYPES_ACTIVATESESSIONRESPONSE],
          "MSG");
  rv = asr.responseHeader.serviceResult;
  UA_ActivateSessionResponse_deleteMembers(&asr);
  return rv;
}

// Tops the outstanding Publish requests up to the cap: with a cap of 10 and 7 in flight, three are
// sent. Without a subscription the server would have nothing to answer them with.
void send_publish_requests(UA_Client *c) {
  if (c->state != UA_CLIENTSTATE_SESSION || c->subscriptions.empty() || c->publishPaused) return;
  size_t cap = c->config.outStandingPublishRequests;
  // The learned cap can lower the configured number but not raise it.
  if (c->publishCap && c->publishCap < cap) cap = c->publishCap;
  while (c->publishRequests.size() < cap) {
    UA_PublishRequest req{};
    fill_header(c, &req.requestHeader);
    // Publish waits at the server; its hint must not expire it early.
    req.requestHeader.timeoutHint = 0;
    // Borrowed from the vector for the send. The first request of the loop takes the whole list,
    // and the following ones go out with none.
    req.subscriptionAcknowledgements = c->acks.empty() ? nullptr : c->acks.data();
    req.subscriptionAcknowledgementsSize = c->acks.size();
    UA_UInt32 requestId = next_request_id(c);
    UA_StatusCode rv = ua_send_service(&c->connection, "MSG", c->channelId, c->tokenId, &c->sendSequence, requestId,
                                       &req, &UA_TYPES[UA_TYPES_PUBLISHREQUEST]);
    if (rv != UA_STATUSCODE_GOOD) return;
    // Cleared after a successful send, so a failed one leaves the acknowledgements queued.
    c->acks.clear();
    c->publishRequests.push_back(requestId);
  }
}

}  // namespace

// ---- public API -----------------------------------------------------------------------
UA_Client *UA_Client_new(UA_ClientConfig config) {
  auto *c = new (std::nothrow) UA_Client{};
  if (!c) return nullptr;
  c->config = config;
  c->connection.localConf = config.localConnectionConfig;
  return c;
}

void UA_Client_delete(UA_Client *client) {
  if (!client) return;
  (void)UA_Client_close(client);
  UA_Connection_deleteMembers(&client->connection);
  UA_NodeId_deleteMembers(&client->authenticationToken);
  delete client;
}

UA_ClientState UA_Client_getState(UA_Client *client) { return client ? client->state : UA_CLIENTSTATE_DISCONNECTED; }
const UA_ClientConfig *UA_Client_getConfig(UA_Client *client) { return client ? &client->config : nullptr; }
UA_Connection *UA_Client_getConnection(UA_Client *client) { return client ? &client->connection : nullptr; }

UA_StatusCode UA_Client_connectInternal(UA_Client *c, const char *endpointUrl, UA_Boolean endpointsHandshake,
                                        UA_Boolean createNewSession) {
  if (!c) return UA_STATUSCODE_BADINVALIDARGUMENT;
  if (c->state > UA_CLIENTSTATE_DISCONNECTED) return UA_STATUSCODE_GOOD;
  c->channelId = 0;
  c->tokenId = 0;
  c->sendSequence = 0;
  c->assembling.clear();
  c->endpointUrl = endpointUrl ? endpointUrl : "";
  UA_Connection *conn = &c->connection;
  UA_StatusCode rv = UA_STATUSCODE_GOOD;
  if (conn->state == UA_CONNECTION_CLOSED) {
    if (!c->config.connectionFunc) return UA_STATUSCODE_BADCONNECTIONCLOSED;
    rv = c->config.connectionFunc(c, conn, &c->config.localConnectionConfig, c->endpointUrl.c_str(), c->config.timeout);
    if (rv != UA_STATUSCODE_GOOD) return rv;
  }
  conn->localConf = c->config.localConnectionConfig;
  rv = send_hello(c, c->endpointUrl.c_str());
  if (rv == UA_STATUSCODE_GOOD) {
    Wait w{0, nullptr, nullptr, false, UA_STATUSCODE_GOOD, "ACK"};
    rv = receive(c, &w, c->config.timeout);
  }
  if (rv == UA_STATUSCODE_GOOD) {
    set_state(c, UA_CLIENTSTATE_CONNECTED);
    if (conn->state != UA_CONNECTION_ESTABLISHED) rv = UA_STATUSCODE_BADSERVERNOTCONNECTED;
  }
  if (rv == UA_STATUSCODE_GOOD) rv = open_channel(c);
  if (rv == UA_STATUSCODE_GOOD) {
    set_state(c, UA_CLIENTSTATE_SECURECHANNEL);
    c->publishRequests.clear();  // what waited on the old channel is gone
    UA_NodeId_deleteMembers(&c->authenticationToken);
  }
  if (rv == UA_STATUSCODE_GOOD && endpointsHandshake) rv = get_endpoints(c);
  if (rv == UA_STATUSCODE_GOOD && createNewSession) {
    rv = create_and_activate(c);
    if (rv == UA_STATUSCODE_GOOD) set_state(c, UA_CLIENTSTATE_SESSION);
  }
  if (rv != UA_STATUSCODE_GOOD) (void)UA_Client_close(c);
  return rv;
}

UA_StatusCode UA_Client_connect(UA_Client *client, const char *endpointUrl) {
  if (!client) return UA_STATUSCODE_BADINVALIDARGUMENT;
  client->tokenKind = kAnonymous;
  return UA_Client_connectInternal(client, endpointUrl, true, true);
}

UA_StatusCode UA_Client_connect_username(UA_Client *client, const char *endpointUrl, const char *username,
                                         const char *password) {
  if (!client) return UA_STATUSCODE_BADINVALIDARGUMENT;
  client->tokenKind = kUserName;
  // Copied, so the caller's strings need not outlive the call; null counts as empty.
  client->username = username ? username : "";
  client->password = password ? password : "";
  return UA_Client_connectInternal(client, endpointUrl, true, true);
}

UA_StatusCode UA_Client_disconnect(UA_Client *client) {
  if (!client) return UA_STATUSCODE_BADINVALIDARGUMENT;
  if (client->state == UA_CLIENTSTATE_SESSION) {
    UA_CloseSessionRequest req{};
    req.deleteSubscriptions = true;
    UA_CloseSessionResponse resp;
    service(client, &req, &UA_TYPES[UA_TYPES_CLOSESESSIONREQUEST], &resp, &UA_TYPES[UA_TYPES_CLOSESESSIONRESPONSE],
            "MSG");
    UA_CloseSessionResponse_deleteMembers(&resp);
  }
  if (client->state >= UA_CLIENTSTATE_SECURECHANNEL && client->connection.state == UA_CONNECTION_ESTABLISHED) {
    UA_CloseSecureChannelRequest req{};
    fill_header(client, &req.requestHeader);
    // Best effort: the connection is closed right after.
    (void)ua_send_service(&client->connection, "CLO", client->channelId, client->tokenId, &client->sendSequence,
                          next_request_id(client), &req, &UA_TYPES[UA_TYPES_CLOSESECURECHANNELREQUEST]);
  }
  return UA_Client_close(client);
}

// Purely local: nothing is sent to the server. It may be called repeatedly, since the lists are
// empty the second time and the state callback runs only on a change.
UA_StatusCode UA_Client_close(UA_Client *client) {
  if (!client) return UA_STATUSCODE_BADINVALIDARGUMENT;
  UA_Connection *conn = &client->connection;
  if (conn->state != UA_CONNECTION_CLOSED && conn->close) conn->close(conn);
  conn->state = UA_CONNECTION_CLOSED;
  UA_ByteString_deleteMembers(&conn->incompleteMessage);
  client->assembling.clear();
  client->publishRequests.clear();
  client->acks.clear();
  client->publishPaused = false;
  client->publishCap = 0;
  client->channelId = 0;
  client->tokenId = 0;
  client->renewAt = 0;
  UA_NodeId_deleteMembers(&client->authenticationToken);
  // Items are reported before the subscription they belong to. The vectors are being iterated, so
  // these callbacks must not add or remove entries.
  for (ClientSub &s : client->subscriptions) {
    for (ClientItem &it : s.items)
      if (it.deleteCallback) it.deleteCallback(client, s.id, s.context, it.monitoredItemId, it.context);
    if (s.deleteCallback) s.deleteCallback(client, s.id, s.context);
  }
  client->subscriptions.clear();
  // Last, so the state callback finds the ids and lists already reset.
  set_state(client, UA_CLIENTSTATE_DISCONNECTED);
  return UA_STATUSCODE_GOOD;
}

void __UA_Client_Service(UA_Client *client, const void *request, const UA_DataType *requestType, void *response,
                         const UA_DataType *responseType) {
  UA_init(response, responseType);
  if (!client || client->state < UA_CLIENTSTATE_SECURECHANNEL) {
    static_cast<UA_ResponseHeader *>(response)->serviceResult = UA_STATUSCODE_BADSERVERNOTCONNECTED;
    return;
  }
  UA_StatusCode rv = renew_if_due(client);
  if (rv != UA_STATUSCODE_GOOD) {
    static_cast<UA_ResponseHeader *>(response)->serviceResult = rv;
    (void)UA_Client_close(client);
    return;
  }
  service(client, request, requestType, response, responseType, "MSG");
}

UA_StatusCode UA_Client_runAsync(UA_Client *client, UA_UInt16 timeout) {
  if (!client) return UA_STATUSCODE_BADINVALIDARGUMENT;
  if (client->state < UA_CLIENTSTATE_SECURECHANNEL) return UA_STATUSCODE_BADSERVERNOTCONNECTED;
  if (UA_StatusCode renewed = renew_if_due(client); renewed != UA_STATUSCODE_GOOD) {
    (void)UA_Client_close(client);
    return renewed;
  }
  send_publish_requests(client);
  Wait w{0, nullptr, nullptr, false, UA_STATUSCODE_GOOD, nullptr};
  UA_StatusCode rv = receive(client, &w, timeout);
  if (rv == UA_STATUSCODE_BADTIMEOUT) rv = UA_STATUSCODE_GOOD;
  if (rv != UA_STATUSCODE_GOOD) (void)UA_Client_close(client);
  else send_publish_requests(client);
  return rv;
}

// The response goes to the caller, who frees it. The callbacks and context are kept until the
// subscription is deleted or the client closes.
UA_CreateSubscriptionResponse UA_Client_Subscriptions_create(
    UA_Client *client, const UA_CreateSubscriptionRequest request, void *subscriptionContext,
    UA_Client_StatusChangeNotificationCallback statusChangeCallback,
    UA_Client_DeleteSubscriptionCallback deleteCallback) {
  UA_CreateSubscriptionResponse resp;
  __UA_Client_Service(client, &request, &UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONREQUEST], &resp,
                      &UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONRESPONSE]);
  // A new subscription gives the server something to publish, so requests may flow again from the
  // next UA_Client_runAsync.
  if (resp.responseHeader.serviceResult == UA_STATUSCODE_GOOD) client->publishPaused = false;
  if (resp.responseHeader.serviceResult == UA_STATUSCODE_GOOD)
    client->subscriptions.push_back(ClientSub{resp.subscriptionId, subscriptionContext, statusChangeCallback,
                                              deleteCallback, {}});
  return resp;
}

UA_StatusCode UA_Client_Subscriptions_deleteSingle(UA_Client *client, UA_UInt32 subscriptionId) {
  UA_DeleteSubscriptionsRequest req{};
  req.subscriptionIds = &subscriptionId;
  req.subscriptionIdsSize = 1;
  UA_DeleteSubscriptionsResponse resp;
  __UA_Client_Service(client, &req, &UA_TYPES[UA_TYPES_DELETESUBSCRIPTIONSREQUEST], &resp,
                      &UA_TYPES[UA_TYPES_DELETESUBSCRIPTIONSRESPONSE]);
  UA_StatusCode rv = resp.responseHeader.serviceResult;
  // The service as a whole may succeed while the single deletion fails, so its own result is
  // reported.
  if (rv == UA_STATUSCODE_GOOD) rv = resp.resultsSize == 1 ? resp.results[0] : UA_STATUSCODE_BADUNEXPECTEDERROR;
  UA_DeleteSubscriptionsResponse_deleteMembers(&resp);
  auto &subs = client->subscriptions;
  // The local entry goes even if the server refused. If the service closed the client, the list is
  // already empty and the callback, run by the close, is not run twice.
  for (auto it = subs.begin(); it != subs.end(); ++it)
    if (it->id == subscriptionId) {
      if (it->deleteCallback) it->deleteCallback(client, it->id, it->context);
      subs.erase(it);
      // The erase invalidated the iterator, so the loop must end here.
      break;
    }
  return rv;
}

// Asks the server for one monitored item and, on success, records its callbacks. Both the call
// itself and the single item must succeed before anything is recorded.
UA_MonitoredItemCreateResult UA_Client_MonitoredItems_createDataChange(
    UA_Client *client, UA_UInt32 subscriptionId, UA_TimestampsToReturn timestampsToReturn,
    const UA_MonitoredItemCreateRequest item, void *context, UA_Client_DataChangeNotificationCallback callback,
    UA_Client_DeleteMonitoredItemCallback deleteCallback) {
  UA_MonitoredItemCreateResult result{};
  ClientSub *sub = nullptr;
  if (client)
    for (ClientSub &s : client->subscriptions)
      if (s.id == subscriptionId) sub = &s;
  if (!sub) {
    result.statusCode = UA_STATUSCODE_BADSUBSCRIPTIONIDINVALID;
    return result;
  }
  UA_MonitoredItemCreateRequest it = item;
  // Replaces any handle the caller set, because handle_publish finds the item by this number.
  it.requestedParameters.clientHandle = ++client->lastClientHandle;
  UA_CreateMonitoredItemsRequest req{};
  req.subscriptionId = subscriptionId;
  req.timestampsToReturn = timestampsToReturn;
  req.itemsToCreate = &it;
  req.itemsToCreateSize = 1;
  UA_CreateMonitoredItemsResponse resp;
  __UA_Client_Service(client, &req, &UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSREQUEST], &resp,
                      &UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE]);
  if (resp.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
    result.statusCode = resp.responseHeader.serviceResult;
  } else if (resp.resultsSize != 1) {
    result.statusCode = UA_STATUSCODE_BADUNEXPECTEDERROR;
  } else {
    result = resp.results[0];
    // The caller now owns what the result points to; blanking the slot keeps the cleanup below
    // from freeing it.
    resp.results[0] = UA_MonitoredItemCreateResult{};  // moved out
    // The subscription may be gone when the service closed the client.
    for (ClientSub &s : client->subscriptions)
      if (s.id == subscriptionId && result.statusCode == UA_STATUSCODE_GOOD)
        s.items.push_back(ClientItem{result.monitoredItemId, it.requestedParameters.clientHandle, context, callback,
                                     deleteCallback});
  }
  UA_CreateMonitoredItemsResponse_deleteMembers(&resp);
  return result;
}
