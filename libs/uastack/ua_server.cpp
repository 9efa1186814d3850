// Server lifecycle, the binary protocol on a connection and the secure channels.
#include <algorithm>
#include <cstring>
#include <new>

#include "libs/uastack/ua_internal.h"

// ---- configuration helpers ---------------------------------------------------------
namespace {

[[nodiscard]] UA_StatusCode accept_all(void *, const UA_ByteString *) { return UA_STATUSCODE_GOOD; }
void cv_delete(UA_CertificateVerification *cv) { *cv = UA_CertificateVerification{}; }

// Frees just the two strings the policy owns. The certificateVerification pointer and the logger
// are borrowed from the caller of UA_SecurityPolicy_None and are left alone.
void policy_delete(UA_SecurityPolicy *p) {
  UA_ByteString_deleteMembers(&p->policyUri);
  UA_ByteString_deleteMembers(&p->localCertificate);
}

// Private state of the default access control, reached through UA_AccessControl::context. The
// strings inside logins are owned copies, but the vector does not free them by itself, so
// ac_delete must do it before the object goes.
struct DefaultAccess {
  bool allowAnonymous;
  std::vector<UA_UsernamePasswordLogin> logins;
};

constexpr const char *kAnonymousPolicy = "anonymous";
constexpr const char *kUsernamePolicy = "username";

[[nodiscard]] UA_StatusCode ac_activate(UA_Server *, UA_AccessControl *ac, const UA_NodeId *,
                                        const UA_ExtensionObject *token, void **sessionContext) {
  auto *d = static_cast<DefaultAccess *>(ac->context);
  *sessionContext = nullptr;
  // No token or an empty one is an anonymous login.
  bool decoded = token->encoding == UA_EXTENSIONOBJECT_DECODED ||
                 token->encoding == UA_EXTENSIONOBJECT_DECODED_NODELETE;
  if (!decoded && token->encoding == UA_EXTENSIONOBJECT_ENCODED_NOBODY)
    return d->allowAnonymous ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADIDENTITYTOKENINVALID;
  if (!decoded) return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
  const UA_DataType *t = token->content.decoded.type;
  if (t == &UA_TYPES[UA_TYPES_ANONYMOUSIDENTITYTOKEN])
    return d->allowAnonymous ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADIDENTITYTOKENINVALID;
  if (t != &UA_TYPES[UA_TYPES_USERNAMEIDENTITYTOKEN]) return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
  auto *u = static_cast<const UA_UserNameIdentityToken *>(token->content.decoded.data);
  // SecurityPolicy#None: the password comes in the clear; an encrypted one cannot be read.
  if (u->encryptionAlgorithm.length > 0) return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
  if (u->userName.length == 0) return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
  for (const UA_UsernamePasswordLogin &l : d->logins)
    if (UA_String_equal(&l.username, &u->userName) && UA_String_equal(&l.password, &u->password))
      return UA_STATUSCODE_GOOD;
  return UA_STATUSCODE_BADUSERACCESSDENIED;
}

// Nothing to release per session, because ac_activate sets the session context to null on every
// path.
void ac_close(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *) {}

// Also used to undo a half-finished UA_AccessControl_default, so it has to cope with a null
// context, a partly filled login list and a token policy array that was not allocated yet.
void ac_delete(UA_AccessControl *ac) {
  auto *d = static_cast<DefaultAccess *>(ac->context);
  if (d) {
    for (UA_UsernamePasswordLogin &l : d->logins) {
      UA_String_deleteMembers(&l.username);
      UA_String_deleteMembers(&l.password);
    }
    delete d;
  }
  UA_Array_delete(ac->userTokenPolicies, ac->userTokenPoliciesSize, &UA_TYPES[UA_TYPES_USERTOKENPOLICY]);
  *ac = UA_AccessControl{};
}

}  // namespace

void UA_CertificateVerification_AcceptAll(UA_CertificateVerification *cv) {
  *cv = UA_CertificateVerification{};
  cv->verifyCertificate = accept_all;
  cv->deleteMembers = cv_delete;
}

// Fills the policy so that deleteMembers works from the start. The certificate is copied, so the
// caller keeps its own, but cv is stored as a pointer and must outlive the policy.
UA_StatusCode UA_SecurityPolicy_None(UA_SecurityPolicy *policy, UA_CertificateVerification *cv,
                                     const UA_ByteString localCertificate, UA_Logger logger) {
  *policy = UA_SecurityPolicy{};
  policy->policyUri = UA_String_fromChars(UA_SECURITY_POLICY_NONE_URI);
  policy->certificateVerification = cv;
  policy->logger = logger;
  policy->deleteMembers = policy_delete;
  if (!policy->policyUri.data) return UA_STATUSCODE_BADOUTOFMEMORY;
  UA_StatusCode rv = UA_String_copy(&localCertificate, &policy->localCertificate);
  // The URI is already allocated at this point and would leak if only the error were returned.
  if (rv != UA_STATUSCODE_GOOD) policy_delete(policy);
  return rv;
}

// Copies the logins and builds the list of token policies to offer. On failure everything
// allocated so far is released and the struct is zeroed again, so the caller has nothing to clean
// up.
UA_StatusCode UA_AccessControl_default(UA_AccessControl *ac, UA_Boolean allowAnonymous,
                                       size_t usernamePasswordLoginSize,
                                       const UA_UsernamePasswordLogin *usernamePasswordLogin) {
  *ac = UA_AccessControl{};
  auto *d = new (std::nothrow) DefaultAccess{};
  if (!d) return UA_STATUSCODE_BADOUTOFMEMORY;
  // Context and callbacks are set before anything else is allocated, since the error paths below
  // call ac_delete, which finds the login list through context.
  ac->context = d;
  ac->activateSession = ac_activate;
  ac->closeSession = ac_close;
  ac->deleteMembers = ac_delete;
  d->allowAnonymous = allowAnonymous;
  for (size_t i = 0; i < usernamePasswordLoginSize; ++i) {
    UA_UsernamePasswordLogin l{};
    if (UA_String_copy(&usernamePasswordLogin[i].username, &l.username) != UA_STATUSCODE_GOOD ||
        UA_String_copy(&usernamePasswordLogin[i].password, &l.password) != UA_STATUSCODE_GOOD) {
      // This login is not in the list yet, so ac_delete would miss it. If the password copy
      // failed, the user name is already allocated and has to be freed by hand.
      UA_String_deleteMembers(&l.username);
      ac_delete(ac);
      return UA_STATUSCODE_BADOUTOFMEMORY;
    }
    // Copies the struct but not the text, so ownership of both strings passes to the list and l
    // must not be freed afterwards.
    d->logins.push_back(l);
  }
  // One policy per kind of login, not per user. Anonymous access plus five logins gives n = 2,
  // with anonymous at index 0 and user name at index 1; five logins alone give n = 1 with user
  // name at index 0.
  size_t n = (allowAnonymous ? 1 : 0) + (usernamePasswordLoginSize > 0 ? 1 : 0);
  ac->userTokenPolicies = static_cast<UA_UserTokenPolicy *>(UA_Array_new(n, &UA_TYPES[UA_TYPES_USERTOKENPOLICY]));
  if (!ac->userTokenPolicies) {
    ac_delete(ac);
    return UA_STATUSCODE_BADOUTOFMEMORY;
  }
  // Set only once the array exists, so ac_delete never sees a nonzero size with a null array.
  ac->userTokenPoliciesSize = n;
  size_t at = 0;
  if (allowAnonymous) {
    ac->userTokenPolicies[at].tokenType = UA_USERTOKENTYPE_ANONYMOUS;
    ac->userTokenPolicies[at++].policyId = UA_String_fromChars(kAnonymousPolicy);
  }
  if (usernamePasswordLoginSize > 0) {
    ac->userTokenPolicies[at].tokenType = UA_USERTOKENTYPE_USERNAME;
    ac->userTokenPolicies[at].policyId = UA_String_fromChars(kUsernamePolicy);
    // Tells clients to send the password as it is, over the None channel.
    ac->userTokenPolicies[at].securityPolicyUri = UA_String_fromChars(UA_SECURITY_POLICY_NONE_URI);
  }
  return UA_STATUSCODE_GOOD;
}

UA_ServerConfig *UA_ServerConfig_new_empty(void) {
  // Zeroed memory matters here: UA_ServerConfig_delete takes null callbacks, null arrays and zero
  // sizes to mean that a part was never set up.
  auto *c = static_cast<UA_ServerConfig *>(UA_calloc(1, sizeof(UA_ServerConfig)));
  if (!c) return nullptr;
  c->nThreads = 1;
  c->logger = UA_Log_Stdout;
  c->buildInfo.productUri = UA_String_fromChars("urn:tarvend:uastack");
  c->buildInfo.manufacturerName = UA_String_fromChars("tarvend");
  c->buildInfo.productName = UA_String_fromChars("tarvend OPC UA server");
  c->buildInfo.softwareVersion = UA_String_fromChars("1.0");
  c->buildInfo.buildNumber = UA_String_fromChars("1");
  c->buildInfo.buildDate = UA_DateTime_now();
  c->applicationDescription.applicationUri = UA_String_fromChars("urn:tarvend.server.application");
  c->applicationDescription.productUri = UA_String_fromChars("urn:tarvend:uastack");
  c->applicationDescription.applicationName = UA_LOCALIZEDTEXT_ALLOC("en", "tarvend OPC UA server");
  c->applicationDescription.applicationType = UA_APPLICATIONTYPE_SERVER;
  return c;
}

// Releases the config with all its parts, including the network layers and a nodestore set in it.
// A server keeps a pointer to its config, so delete the server first.
void UA_ServerConfig_delete(UA_ServerConfig *config) {
  if (!config) return;
  for (size_t i = 0; i < config->networkLayersSize; ++i)
    if (config->networkLayers[i].deleteMembers) config->networkLayers[i].deleteMembers(&config->networkLayers[i]);
  UA_free(config->networkLayers);
  for (size_t i = 0; i < config->securityPoliciesSize; ++i)
    if (config->securityPolicies[i].deleteMembers) config->securityPolicies[i].deleteMembers(&config->securityPolicies[i]);
  // The policies go before config->certificateVerification, because a policy may hold a pointer to
  // it.
  UA_free(config->securityPolicies);
  UA_Array_delete(config->endpoints, config->endpointsSize, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
  if (config->accessControl.deleteMembers) config->accessControl.deleteMembers(&config->accessControl);
  if (config->certificateVerification.deleteMembers)
    config->certificateVerification.deleteMembers(&config->certificateVerification);
  if (config->nodestore.deleteNodestore) config->nodestore.deleteNodestore(config->nodestore.context);
  UA_BuildInfo_deleteMembers(&config->buildInfo);
  UA_ApplicationDescription_deleteMembers(&config->applicationDescription);
  UA_ByteString_deleteMembers(&config->serverCertificate);
  UA_String_deleteMembers(&config->customHostname);
  UA_free(config);
}

// ---- lifecycle -----------------------------------------------------------------------
UA_Server *UA_Server_new(const UA_ServerConfig *config) {
  if (!config) return nullptr;
  auto *s = new (std::nothrow) UA_Server{};
  if (!s) return nullptr;
  // Borrowed, not copied: the config must stay alive and in place until UA_Server_delete has
  // returned.
  s->config = config;
  // The back pointer lets UA_SessionManager_removeSession reach the server when the caller has
  // only the session manager.
  s->sessionManager.server = s;
  s->nodes = static_cast<UaNodestore *>(config->nodestore.context);
  // A nodestore from the config is shared and stays the config's to delete. Without one the server
  // makes its own and records that in ownNodestore, so that exactly one side frees it.
  if (!s->nodes) {
    UA_Nodestore own{};
    if (UA_Nodestore_default_new(&own) != UA_STATUSCODE_GOOD) {
      delete s;
      return nullptr;
    }
    s->nodes = static_cast<UaNodestore *>(own.context);
    s->ownNodestore = true;
  }
  s->startTime = UA_DateTime_now();
  return s;
}

// Unhooks the channel from its sessions, its connection and the server's list before freeing it,
// so that none of them is left with a dangling pointer.
static void channel_delete(UA_Server *server, UA_SecureChannel *ch) {
  ua_channel_detach_sessions(ch);
  if (ch->connection) ch->connection->channel = nullptr;
  server->channels.erase(std::remove(server->channels.begin(), server->channels.end(), ch), server->channels.end());
  delete ch;
}

// Sessions go first, then channels, then the nodes, so that session cleanup still finds its
// channel and the nodestore in place. Both loops take the front element until the list is empty,
// so they rely on each delete call removing its entry.
void UA_Server_delete(UA_Server *server) {
  if (!server) return;
  while (!server->sessionManager.sessions.empty())
    ua_session_delete(server, server->sessionManager.sessions.front());
  while (!server->channels.empty()) channel_delete(server, server->channels.front());
  if (server->ownNodestore) {
    for (UaNode *n : server->nodes->order) ua_node_delete(n);
    delete server->nodes;
  }
  delete server;
}

const UA_ServerConfig *UA_Server_getConfig(UA_Server *server) { return server ? server->config : nullptr; }

// Starts every network layer even if an earlier one failed. The codes are combined with OR: GOOD
// is zero, so the result stays GOOD only if all starts succeeded. With several failures the
// combined value need not be any one layer's code.
UA_StatusCode UA_Server_run_startup(UA_Server *server) {
  if (!server) return UA_STATUSCODE_BADINVALIDARGUMENT;
  const UA_ServerConfig *c = server->config;
  UA_StatusCode result = UA_STATUSCODE_GOOD;
  for (size_t i = 0; i < c->networkLayersSize; ++i) {
    UA_ServerNetworkLayer *nl = &c->networkLayers[i];
    if (nl->start) result |= nl->start(nl, &c->customHostname);
  }
  server->startTime = UA_DateTime_now();
  server->running = result == UA_STATUSCODE_GOOD;
  return result;
}

// One turn of the server loop. Network input is handled first, so a request that arrives in this
// turn can renew its session before the expiry check below.
UA_UInt16 UA_Server_run_iterate(UA_Server *server, UA_Boolean waitInternal) {
  if (!server) return 0;
  const UA_ServerConfig *c = server->config;
  for (size_t i = 0; i < c->networkLayersSize; ++i) {
    UA_ServerNetworkLayer *nl = &c->networkLayers[i];
    if (nl->listen) nl->listen(nl, server, waitInternal ? 10 : 0);
  }
  // Sessions that saw no request within their timeout are closed.
  UA_DateTime now = UA_DateTime_nowMonotonic();
  // The index moves on only when the session is kept. After a delete the next session has slid
  // into the same slot and would be skipped by an increment.
  for (size_t i = 0; i < server->sessionManager.sessions.size();) {
    UaSession *s = server->sessionManager.sessions[i];
    if (s->validTill < now) ua_session_delete(server, s);
    else ++i;
  }
  // Runs after the expiry loop, so sessions removed in this turn are already gone.
  ua_server_publish_pass(server);
  return 10;
}

// Stops the network layers and clears the running flag. The remaining sessions, channels and nodes
// are not released here; that is left to UA_Server_delete.
UA_StatusCode UA_Server_run_shutdown(UA_Server *server) {
  if (!server) return UA_STATUSCODE_BADINVALIDARGUMENT;
  const UA_ServerConfig *c = server->config;
  for (size_t i = 0; i < c->networkLayersSize; ++i) {
    UA_ServerNetworkLayer *nl = &c->networkLayers[i];
    if (nl->stop) nl->stop(nl, server);
  }
  server->running = false;
  return UA_STATUSCODE_GOOD;
}

// The result points into the server object, so it is valid only as long as the server is.
UA_SessionManager *UA_Server_getSessionManager(UA_Server *server) {
  return server ? &server->sessionManager : nullptr;
}

UA_StatusCode UA_SessionManager_removeSession(UA_SessionManager *sm, const UA_NodeId *token) {
  if (!sm || !token) return UA_STATUSCODE_BADINVALIDARGUMENT;
  UaSession *s = ua_session_by_token(sm->server, token);
  if (!s) return UA_STATUSCODE_BADSESSIONIDINVALID;
  ua_session_delete(sm->server, s);
  return UA_STATUSCODE_GOOD;
}

// Takes over the connection: it must not be used after this call if it has a free callback. The
// channel is deleted first because channel_delete still writes to the connection.
void UA_Server_removeConnection(UA_Server *server, UA_Connection *connection) {
  if (!server || !connection) return;
  if (connection->channel) channel_delete(server, connection->channel);
  connection->channel = nullptr;
  if (connection->free) connection->free(connection);
}

// ---- binary protocol ------------------------------------------------------------------
namespace {

// State for one call of UA_Server_processBinaryMessage, handed through the framer to on_message.
// Once fatal is set, messages left in the same input buffer are ignored.
struct Ctx {
  UA_Server *server;
  UA_Connection *conn;
  bool fatal;
};

// Sends the error while the connection can still carry it, then closes. Setting fatal stops the
// current batch, and the CLOSED state makes UA_Server_processBinaryMessage ignore later input.
void close_with_error(Ctx *ctx, UA_StatusCode code, const char *reason) {
  ua_send_error(ctx->conn, code, reason);
  ctx->fatal = true;
  if (ctx->conn->close) ctx->conn->close(ctx->conn);
  ctx->conn->state = UA_CONNECTION_CLOSED;
}

// HEL: u32 protocol version, u32 receive buffer size, u32 send buffer size,
//      u32 max message size, u32 max chunk count, String endpoint URL.
// ACK: the same five u32, revised.
void on_hello(Ctx *ctx, ByteCursor &c) {
  UA_Connection *conn = ctx->conn;
  // Only the first HEL is accepted. The state leaves OPENING below, so a second one cannot change
  // buffer sizes that are already in use.
  if (conn->state != UA_CONNECTION_OPENING) return close_with_error(ctx, UA_STATUSCODE_BADTCPMESSAGETYPEINVALID, "");
  UA_ConnectionConfig peer{};
  byte_cursor_u32le(c, &peer.protocolVersion);
  byte_cursor_u32le(c, &peer.recvBufferSize);
  byte_cursor_u32le(c, &peer.sendBufferSize);
  byte_cursor_u32le(c, &peer.maxMessageSize);
  byte_cursor_u32le(c, &peer.maxChunkCount);
  int32_t urlLen = 0;
  byte_cursor_i32le(c, &urlLen);
  // One check covers all six reads above. A length of -1 is a null string and 0 an empty one; both
  // are accepted and skip nothing. The URL text itself is passed over unread.
  if (!byte_cursor_ok(c) || urlLen > static_cast<int32_t>(kUaMaxEndpointUrl) || urlLen < -1 ||
      (urlLen > 0 && !byte_cursor_skip(c, static_cast<size_t>(urlLen))))
    return close_with_error(ctx, UA_STATUSCODE_BADTCPENDPOINTURLINVALID, "");
  if (peer.recvBufferSize < kUaMinBufferSize || peer.sendBufferSize < kUaMinBufferSize)
    return close_with_error(ctx, UA_STATUSCODE_BADCONNECTIONREJECTED, "buffer too small");
  // A size of 0 in the local config means it was not set. The defaults go into a copy, and
  // conn->localConf gets only the negotiated values below.
  UA_ConnectionConfig local = conn->localConf;
  if (local.recvBufferSize == 0) local.recvBufferSize = 65535;
  if (local.sendBufferSize == 0) local.sendBufferSize = 65535;
  // What we send must fit the peer's receive buffer and the reverse.
  conn->remoteConf = peer;
  // The smaller side wins in each direction. If the peer can receive 32768 bytes and we may send
  // 65535, both remoteConf.recvBufferSize and localConf.sendBufferSize become 32768.
  conn->remoteConf.recvBufferSize = std::min(peer.recvBufferSize, local.sendBufferSize);
  conn->localConf.recvBufferSize = std::min(local.recvBufferSize, peer.sendBufferSize);
  conn->localConf.sendBufferSize = conn->remoteConf.recvBufferSize;
  std::vector<uint8_t> ack;
  ua_put_u32(&ack, 0);
  ua_put_u32(&ack, conn->localConf.recvBufferSize);
  ua_put_u32(&ack, conn->localConf.sendBufferSize);
  ua_put_u32(&ack, conn->localConf.maxMessageSize);
  ua_put_u32(&ack, conn->localConf.maxChunkCount);
  conn->state = UA_CONNECTION_ESTABLISHED;
  if (ua_send_raw(conn, "ACK", ack) != UA_STATUSCODE_GOOD) ctx->fatal = true;
}

[[nodiscard]] UA_SecureChannel *channel_new(UA_Server *server, UA_Connection *conn) {
  auto *ch = new (std::nothrow) UA_SecureChannel{};
  if (!ch) return nullptr;
  ch->connection = conn;
  ch->channelId = ++server->lastChannelId;
  if (ch->channelId == 0) ch->channelId = ++server->lastChannelId;
  server->channels.push_back(ch);
  conn->channel = ch;
  return ch;
}

// OPN body after the header: u32 channel id | String policy URI | ByteString
// sender certificate | ByteString receiver thumbprint | u32 sequence | u32
// request id | NodeId type | OpenSecureChannelRequest
void on_open(Ctx *ctx, ByteCursor &c) {
  UA_Connection *conn = ctx->conn;
  UA_Server *server = ctx->server;
  if (conn->state != UA_CONNECTION_ESTABLISHED)
    return close_with_error(ctx, UA_STATUSCODE_BADTCPMESSAGETYPEINVALID, "");
  uint32_t channelId = 0, seq = 0, requestId = 0;
  UA_String uri{}, cert{}, thumb{};
  byte_cursor_u32le(c, &channelId);
  // Decoding stops at the first failure. The strings start out empty, so all three can be freed
  // below however far it got.
  bool ok = UA_decodeBinary(c, &uri, &UA_TYPES[UA_TYPES_STRING]) == UA_STATUSCODE_GOOD &&
            UA_decodeBinary(c, &cert, &UA_TYPES[UA_TYPES_BYTESTRING]) == UA_STATUSCODE_GOOD &&
            UA_decodeBinary(c, &thumb, &UA_TYPES[UA_TYPES_BYTESTRING]) == UA_STATUSCODE_GOOD;
  UA_String none = UA_STRING(const_cast<char *>(UA_SECURITY_POLICY_NONE_URI));
  // Compared before the URI is freed, but acted on only after the decode result, so that a broken
  // message is reported as a decoding error and not as a rejected policy.
  bool isNone = UA_String_equal(&uri, &none);
  UA_String_deleteMembers(&uri);
  UA_ByteString_deleteMembers(&cert);
  UA_ByteString_deleteMembers(&thumb);
  if (!ok) return close_with_error(ctx, UA_STATUSCODE_BADDECODINGERROR, "");
  if (!isNone) return close_with_error(ctx, UA_STATUSCODE_BADSECURITYPOLICYREJECTED, "");
  byte_cursor_u32le(c, &seq);
  byte_cursor_u32le(c, &requestId);
  UA_NodeId typeId{};
  UA_OpenSecureChannelRequest req{};
  // 446 is the numeric id of the binary encoding of OpenSecureChannelRequest. No other service is
  // accepted in an OPN message.
  if (UA_decodeBinary(c, &typeId, &UA_TYPES[UA_TYPES_NODEID]) != UA_STATUSCODE_GOOD ||
      !(typeId.identifierType == UA_NODEIDTYPE_NUMERIC && typeId.identifier.numeric == 446) ||
      UA_decodeBinary(c, &req, &UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST]) != UA_STATUSCODE_GOOD) {
    UA_NodeId_deleteMembers(&typeId);
    return close_with_error(ctx, UA_STATUSCODE_BADDECODINGERROR, "");
  }
  UA_OpenSecureChannelResponse resp{};
  resp.responseHeader.requestHandle = req.requestHeader.requestHandle;
  resp.responseHeader.timestamp = UA_DateTime_now();
  UA_SecureChannel *ch = conn->channel;
  // An issue request opens the one channel a connection may have and ignores the channel id in the
  // message. Any other request type is handled as a renewal and must name the channel already open
  // on this connection.
  if (req.requestType == UA_SECURITYTOKENREQUESTTYPE_ISSUE) {
    if (ch) {
      UA_OpenSecureChannelRequest_deleteMembers(&req);
      return close_with_error(ctx, UA_STATUSCODE_BADINVALIDSTATE, "channel already open");
    }
    // A limit of 0 means no limit. With a limit of 2 and two channels open, the third request is
    // refused, before anything is allocated for it.
    if (server->config->maxSecureChannels && server->channels.size() >= server->config->maxSecureChannels) {
      UA_OpenSecureChannelRequest_deleteMembers(&req);
      return close_with_error(ctx, UA_STATUSCODE_BADTCPINTERNALERROR, "too many channels");
    }
    if (req.securityMode != UA_MESSAGESECURITYMODE_NONE) {
      UA_OpenSecureChannelRequest_deleteMembers(&req);
      return close_with_error(ctx, UA_STATUSCODE_BADSECURITYPOLICYREJECTED, "");
    }
    ch = channel_new(server, conn);
    if (!ch) {
      UA_OpenSecureChannelRequest_deleteMembers(&req);
      return close_with_error(ctx, UA_STATUSCODE_BADOUTOFMEMORY, "");
    }
  } else if (!ch || ch->channelId != channelId) {
    UA_OpenSecureChannelRequest_deleteMembers(&req);
    return close_with_error(ctx, UA_STATUSCODE_BADSECURECHANNELIDINVALID, "");
  }
  // The old token stays usable for requests the client sent before it saw the renewal. If token 5
  // is renewed to 6, both are accepted until on_symmetric sees the first message with 6.
  ch->previousTokenId = ch->tokenId;
  ch->tokenId = ++server->lastTokenId;
  ch->createdAt = UA_DateTime_now();
  // A request of 0 leaves the choice to the server and gets the maximum. With a maximum of 600000,
  // requests for 0 and 3600000 both give 600000, while 60000 is kept. With no maximum configured,
  // the requested value is used as it is.
  UA_UInt32 life = req.requestedLifetime;
  if (server->config->maxSecurityTokenLifetime && (life == 0 || life > server->config->maxSecurityTokenLifetime))
    life = server->config->maxSecurityTokenLifetime;
  ch->revisedLifetime = life;
  resp.serverProtocolVersion = 0;
  resp.securityToken.channelId = ch->channelId;
  resp.securityToken.tokenId = ch->tokenId;
  resp.securityToken.createdAt = ch->createdAt;
  resp.securityToken.revisedLifetime = life;
  UA_OpenSecureChannelRequest_deleteMembers(&req);
  // The token argument is 0 because an OPN message has no token id field. The sequence counter is
  // passed by address, as OPN and MSG replies on a channel share it.
  UA_StatusCode rv = ua_send_service(conn, "OPN", ch->channelId, 0, &ch->sendSequenceNumber, requestId, &resp,
                                     &UA_TYPES[UA_TYPES_OPENSECURECHANNELRESPONSE]);
  UA_deleteMembers(&resp, &UA_TYPES[UA_TYPES_OPENSECURECHANNELRESPONSE]);
  if (rv != UA_STATUSCODE_GOOD) ctx->fatal = true;
}

void send_fault(UA_SecureChannel *ch, UA_UInt32 requestId, UA_UInt32 handle, UA_StatusCode code) {
  UA_ServiceFault f{};
  f.responseHeader.requestHandle = handle;
  f.responseHeader.timestamp = UA_DateTime_now();
  f.responseHeader.serviceResult = code;
  // A fault always fits; a send fails only on a lost peer, whose close the transport handles.
  (void)ua_send_service(ch->connection, "MSG", ch->channelId, ch->tokenId, &ch->sendSequenceNumber, requestId, &f,
                        &UA_TYPES[UA_TYPES_SERVICEFAULT]);
}

void process_request(Ctx *ctx, UA_SecureChannel *ch, UA_UInt32 requestId, const uint8_t *body, size_t len) {
  ByteCursor c = byte_cursor_make(body, len);
  UA_NodeId typeId{};
  if (UA_decodeBinary(c, &typeId, &UA_TYPES[UA_TYPES_NODEID]) != UA_STATUSCODE_GOOD)
    return close_with_error(ctx, UA_STATUSCODE_BADDECODINGERROR, "");
  const UA_DataType *reqType = UA_findDataTypeByBinaryId(&typeId);
  UA_NodeId_deleteMembers(&typeId);
  const UaService *svc = reqType ? ua_service_find(reqType->typeIndex) : nullptr;
  if (!svc) {
    // Answer with the handle when the header at least decodes.
    UA_RequestHeader h{};
    (void)UA_decodeBinary(c, &h, &UA_TYPES[UA_TYPES_REQUESTHEADER]);  // h stays empty when it does not
    send_fault(ch, requestId, h.requestHandle, UA_STATUSCODE_BADSERVICEUNSUPPORTED);
    UA_RequestHeader_deleteMembers(&h);
    return;
  }
  const UA_DataType *respType = &UA_TYPES[svc->responseType];
  void *req = UA_new(reqType);
  void *resp = UA_new(respType);
  if (!req || !resp) {
    UA_free(req);
    UA_free(resp);
    return close_with_error(ctx, UA_STATUSCODE_BADOUTOFMEMORY, "");
  }
  if (UA_decodeBinary(c, req, reqType) != UA_STATUSCODE_GOOD) {
    UA_free(req);
    UA_free(resp);
    send_fault(ch, requestId, 0, UA_STATUSCODE_BADDECODINGERROR);
    return;
  }
  auto *rh = static_cast<UA_RequestHeader *>(req);  // every request starts with its header
  auto *sh = static_cast<UA_ResponseHeader *>(resp);
  UaServiceCall call{ctx->server, ch, nullptr, requestId, false};
  UaSession *s = ua_session_by_token(ctx->server, &rh->authenticationToken);
  bool sessionless = reqType->typeIndex == UA_TYPES_GETENDPOINTSREQUEST ||
                     reqType->typeIndex == UA_TYPES_FINDSERVERSREQUEST ||
                     reqType->typeIndex == UA_TYPES_CREATESESSIONREQUEST;
  if (!sessionless) {
    if (!s || s->header.channel != ch) {
      // ActivateSession may move a session to a new channel; the handler checks.
      if (!(s && reqType->typeIndex == UA_TYPES_ACTIVATESESSIONREQUEST)) {
        sh->serviceResult = UA_STATUSCODE_BADSESSIONIDINVALID;
        s = nullptr;
      }
    }
    if (s && svc->needsSession && !s->activated) {
      sh->serviceResult = UA_STATUSCODE_BADSESSIONNOTACTIVATED;
      s = nullptr;
    }
  }
  if (s) {
    call.session = s;
    s->validTill = UA_DateTime_nowMonotonic() + static_cast<UA_DateTime>(s->timeout * UA_DATETIME_MSEC);
  }
  if (sh->serviceResult == UA_STATUSCODE_GOOD) svc->handler(&call, req, resp);
  if (!call.deferred) {
    sh->requestHandle = rh->requestHandle;
    sh->timestamp = UA_DateTime_now();
    UA_StatusCode rv;
    if (sh->serviceResult != UA_STATUSCODE_GOOD) {
      // A failed service answers a ServiceFault with the result.
      send_fault(ch, requestId, rh->requestHandle, sh->serviceResult);
      rv = UA_STATUSCODE_GOOD;
    } else {
      rv = ua_send_service(ch->connection, "MSG", ch->channelId, ch->tokenId, &ch->sendSequenceNumber, requestId,
                           resp, respType);
      if (rv == UA_STATUSCODE_BADRESPONSETOOLARGE || rv == UA_STATUSCODE_BADENCODINGLIMITSEXCEEDED)
        send_fault(ch, requestId, rh->requestHandle, rv);
    }
  }
  UA_delete(req, reqType);
  UA_delete(resp, respType);
}

// MSG/CLO body after the header: u32 channel id | u32 token id | u32 sequence |
// u32 request id | (first chunk) NodeId type | request
void on_symmetric(Ctx *ctx, const char *type, char chunkType, ByteCursor &c) {
  UA_Connection *conn = ctx->conn;
  UA_SecureChannel *ch = conn->channel;
  uint32_t channelId = 0, tokenId = 0, seq = 0, requestId = 0;
  byte_cursor_u32le(c, &channelId);
  byte_cursor_u32le(c, &tokenId);
  byte_cursor_u32le(c, &seq);
  byte_cursor_u32le(c, &requestId);
  if (!byte_cursor_ok(c)) return close_with_error(ctx, UA_STATUSCODE_BADDECODINGERROR, "");
  // Covers both a connection without a channel and a message for some other channel. It has to
  // come before the token check, which reads ch.
  if (!ch || ch->channelId != channelId)
    return close_with_error(ctx, UA_STATUSCODE_BADSECURECHANNELIDINVALID, "");
  // The first message with the new token retires the old one. Token 0 is rejected explicitly,
  // because previousTokenId is 0 when there is no older token and would otherwise match.
  if (tokenId == ch->tokenId) ch->previousTokenId = 0;
  else if (tokenId == 0 || tokenId != ch->previousTokenId)
    return close_with_error(ctx, UA_STATUSCODE_BADSECURECHANNELTOKENUNKNOWN, "");
  // A close request gets no reply. The channel object stays until UA_Server_removeConnection or
  // UA_Server_delete frees it.
  if (std::memcmp(type, "CLO", 3) == 0) {
    ctx->fatal = true;
    if (conn->close) conn->close(conn);
    conn->state = UA_CONNECTION_CLOSED;
    return;
  }
  std::span<const uint8_t> rest;
  byte_cursor_bytes(c, byte_cursor_left(c), &rest);
  // The sender gave up on a message part way through. The chunks collected so far are dropped and
  // the channel stays usable.
  if (chunkType == 'A') {
    ch->assembling.clear();
    ch->chunkCount = 0;
    return;
  }
  // A configured size of 0 means the built-in maximum, and a larger configured size is cut down to
  // it.
  size_t maxMsg = conn->localConf.maxMessageSize ? conn->localConf.maxMessageSize : kUaMaxAssembledMessage;
  maxMsg = std::min(maxMsg, kUaMaxAssembledMessage);
  // Checked before the bytes are stored, so the buffer never grows past the limit. chunkCount
  // holds earlier chunks only, hence the + 1: with a maximum of 3 and three stored, a fourth is
  // refused even if it is the final one.
  if (ch->assembling.size() + rest.size() > maxMsg ||
      (conn->localConf.maxChunkCount && ch->chunkCount + 1 > conn->localConf.maxChunkCount)) {
    ch->assembling.clear();
    ch->chunkCount = 0;
    return close_with_error(ctx, UA_STATUSCODE_BADTCPMESSAGETOOLARGE, "");
  }
  if (chunkType == 'C') {
    ch->assembling.insert(ch->assembling.end(), rest.begin(), rest.end());
    ++ch->chunkCount;
    return;
  }
  // Only a message in several chunks is joined in the buffer. The request id passed on is that of
  // the final chunk.
  if (!ch->assembling.empty()) {
    ch->assembling.insert(ch->assembling.end(), rest.begin(), rest.end());
    std::vector<uint8_t> body;
    // Moves the bytes into a local vector, so the channel's buffer is empty for the next message
    // before the handler runs and the request data lives until it returns.
    body.swap(ch->assembling);
    ch->chunkCount = 0;
    process_request(ctx, ch, requestId, body.data(), body.size());
  } else {
    // A message in a single chunk is decoded straight from the input buffer without a copy.
    process_request(ctx, ch, requestId, rest.data(), rest.size());
  }
}

// Called by the framer for each message; p is the Ctx. The message must hold at least the header,
// since the type is read from its first four bytes and the body length is len minus the header
// size.
void on_message(void *p, const uint8_t *msg, size_t len) {
  auto *ctx = static_cast<Ctx *>(p);
  if (ctx->fatal) return;
  char type[3] = {static_cast<char>(msg[0]), static_cast<char>(msg[1]), static_cast<char>(msg[2])};
  char chunk = static_cast<char>(msg[3]);
  ByteCursor c = byte_cursor_make(msg + kUaTcpHeaderSize, len - kUaTcpHeaderSize);
  // HEL is handled before the state check because it is the one message allowed while the
  // connection is still opening. After that only a final chunk is valid for OPN and CLO, while MSG
  // may also be continued or aborted.
  if (std::memcmp(type, "HEL", 3) == 0 && chunk == 'F') return on_hello(ctx, c);
  if (ctx->conn->state != UA_CONNECTION_ESTABLISHED)
    return close_with_error(ctx, UA_STATUSCODE_BADTCPMESSAGETYPEINVALID, "");
  if (std::memcmp(type, "OPN", 3) == 0 && chunk == 'F') return on_open(ctx, c);
  if ((std::memcmp(type, "MSG", 3) == 0 && (chunk == 'F' || chunk == 'C' || chunk == 'A')) ||
      (std::memcmp(type, "CLO", 3) == 0 && chunk == 'F'))
    return on_symmetric(ctx, type, chunk, c);
  close_with_error(ctx, UA_STATUSCODE_BADTCPMESSAGETYPEINVALID, "");
}

}  // namespace

// Entry point for received bytes. The framer splits them into messages and calls on_message for
// each; a message may be spread over several calls, with the unfinished part kept in
// connection->incompleteMessage.
void UA_Server_processBinaryMessage(UA_Server *server, UA_Connection *connection, const UA_ByteString *message) {
  if (!server || !connection || connection->state == UA_CONNECTION_CLOSED) return;
  Ctx ctx{server, connection, false};
  // Before the HEL this is the configured size or the default, afterwards the negotiated one,
  // because on_hello stores its result in the same field.
  size_t limit = connection->localConf.recvBufferSize ? connection->localConf.recvBufferSize : 65535;
  UaFramer f{connection, limit};
  // If a handler has already closed the connection, fatal is set and no second error is sent.
  if (!ua_framer_feed(&f, message, on_message, &ctx) && !ctx.fatal)
    close_with_error(&ctx, UA_STATUSCODE_BADTCPMESSAGETOOLARGE, "");
  // Bytes of an unfinished message are useless once the connection has failed, so they are
  // released now.
  if (ctx.fatal) UA_ByteString_deleteMembers(&connection->incompleteMessage);
}
