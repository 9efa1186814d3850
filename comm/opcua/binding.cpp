// OPC UA transport binding onto the socket service, the server
// configuration, and the Read and Write with status the glue needs.

#include "comm/opcua/binding.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os_thread.h"
#include "platform/os_time.h"

namespace {

// The cast works only while conn is the first member of OpcuaConnEntry, and only for connections
// made by opcua_net_add_socket. A client's connection has no entry around it, so check
// is_server_conn first.
OpcuaConnEntry* entry_of(UA_Connection* conn) { return reinterpret_cast<OpcuaConnEntry*>(conn); }

// The free pointer doubles as the type mark. opcua_net_add_socket sets it, while
// opcua_client_attach_socket leaves it null after wiping the connection.
bool is_server_conn(const UA_Connection* conn) { return conn->free == opcua_conn_free; }

// The socket a connection runs on; none for a server connection whose slot
// the socket service has freed and handed to someone else.
SocketRecord* socket_of(UA_Connection* conn) {
  // The handle means different things on the two sides: a client connection stores its
  // SocketRecord there, a server connection stores the layer. A server connection therefore has to
  // go through its entry.
  if (!is_server_conn(conn)) return static_cast<SocketRecord*>(conn->handle);
  OpcuaConnEntry* e = entry_of(conn);
  if (e->socket == nullptr || e->socket->generation != e->generation) return nullptr;
  return e->socket;
}

void close_op(UA_Connection* conn) { opcua_conn_close_status(conn); }

// Frees memory only. The socket is not dropped and the list is not touched, so the entry must be
// out of the layer's list before this runs.
void entry_release(OpcuaConnEntry* e) {
  UA_Connection_deleteMembers(&e->conn);
  UA_free(e);
}

// Unlinks e from the layer's list.
void entry_unlink(OpcuaNetLayer* layer, OpcuaConnEntry* e) {
  // p points at the link that leads to the current entry, which is layer->connections for the
  // first one, so removing the head needs no case of its own. An entry that is not in the list
  // changes nothing.
  for (OpcuaConnEntry** p = &layer->connections; *p != nullptr; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      e->next = nullptr;
      return;
    }
  }
}

// Every session of a closed connection goes with it, not after its
// timeout: a client may have made several, activated or not.
void remove_sessions_of(UA_Server* server, UA_Connection* conn) {
  while (conn->channel != nullptr) {
    UA_SessionHeader* session = UA_SecureChannel_firstSession(conn->channel);
    if (session == nullptr) return;
    UA_NodeId token;
    // The token is copied because the original lies inside the session that is about to be
    // removed.
    if (UA_NodeId_copy(&session->authenticationToken, &token) != UA_STATUSCODE_GOOD) return;
    const UA_StatusCode rc = UA_SessionManager_removeSession(UA_Server_getSessionManager(server), &token);
    UA_NodeId_deleteMembers(&token);
    // After a failed removal the same session would still be first, and going on would loop on it
    // forever.
    if (rc != UA_STATUSCODE_GOOD) return;
  }
}

UA_String text_copy(const UA_String& s) {
  UA_String out = UA_STRING_NULL;
  (void)UA_String_copy(&s, &out);  // empty on no memory, as UA_String_fromChars
  return out;
}

}  // namespace

// ---- connection operations ----

UA_StatusCode opcua_conn_get_send_buffer(UA_Connection* conn, size_t length, UA_ByteString* buf) {
  // A peer limit of 0 means no limit is known. With a limit of 8192, a request for 8192 bytes is
  // allocated and one for 8193 is refused before any memory is taken.
  if (conn->remoteConf.recvBufferSize != 0 && length > conn->remoteConf.recvBufferSize)
    return UA_STATUSCODE_BADCOMMUNICATIONERROR;
  return UA_ByteString_allocBuffer(buf, length);
}

void opcua_conn_release_send(UA_Connection*, UA_ByteString* buf) { UA_ByteString_deleteMembers(buf); }

void opcua_conn_release_recv(UA_Connection*, UA_ByteString* buf) { UA_ByteString_deleteMembers(buf); }

// Takes over buf: every return path frees it, so the caller must not use or release it afterwards,
// whatever the result.
UA_StatusCode opcua_conn_send(UA_Connection* conn, UA_ByteString* buf) {
  if (conn->state == UA_CONNECTION_CLOSED) {
    UA_ByteString_deleteMembers(buf);
    return UA_STATUSCODE_BADCONNECTIONCLOSED;
  }
  size_t sent = 0;
  // The countdown limits the time without progress, not the whole send. It restarts whenever bytes
  // are taken, so a slow peer that keeps reading may take longer than kOpcuaSendStallMs in total.
  OsCountdown stall{};
  os_countdown_start(kOpcuaSendStallMs, &stall);
  while (sent < buf->length) {
    // Looked up again on each turn, because the slot may change hands while this loop sleeps. A
    // lost socket then counts as a send error.
    SocketRecord* rec = socket_of(conn);
    const size_t rest = buf->length - sent;
    // The count comes back as an int32_t, so one call offers at most 0x7FFFFFFF bytes and the loop
    // sends the rest.
    const uint32_t chunk = rest > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(rest);
    int32_t n = rec != nullptr ? sock_send_conn(rec, buf->data + sent, chunk) : -1;
    // Nothing taken: the peer's window is full. Wait a little, but not for
    // ever, and not at all once the system stops.
    if (n == 0) {
      if (os_countdown_expired(&stall) != 0 || os_event_test(&evnCompletion)) {
        n = -1;
      } else {
        os_sleep_ms(1);
        continue;
      }
    }
    if (n < 0) {
      conn->close(conn);
      UA_ByteString_deleteMembers(buf);
      return UA_STATUSCODE_BADCONNECTIONCLOSED;
    }
    sent += static_cast<size_t>(n);
    os_countdown_start(kOpcuaSendStallMs, &stall);
  }
  UA_ByteString_deleteMembers(buf);
  return UA_STATUSCODE_GOOD;
}

// GOOD with an empty out means that nothing has arrived yet; callers have to test the length. On
// BADCONNECTIONCLOSED out holds no buffer, so there is nothing to release.
UA_StatusCode opcua_conn_recv(UA_Connection* conn, UA_ByteString* out, UA_UInt32 timeout_ms) {
  *out = UA_STRING_NULL;
  if (conn->state == UA_CONNECTION_CLOSED) return UA_STATUSCODE_BADCONNECTIONCLOSED;
  const uint32_t size = conn->localConf.recvBufferSize != 0 ? conn->localConf.recvBufferSize : 65535;
  // An accepted connection with nothing queued needs no buffer made and
  // freed on every pass.
  if (is_server_conn(conn)) {
    // Only a live, empty queue takes this shortcut. If the socket is gone, the code goes on to the
    // read below, where n stays -1 and the connection is closed.
    SocketRecord* queued = socket_of(conn);
    if (queued != nullptr && queued->cfg.type == kSockAccepted && queued->rx_queue != nullptr &&
        os_queue_count(queued->rx_queue) == 0)
      return UA_STATUSCODE_GOOD;
  }
  if (UA_ByteString_allocBuffer(out, size) != UA_STATUSCODE_GOOD) {
    out->length = 0;
    return UA_STATUSCODE_BADOUTOFMEMORY;
  }
  SocketRecord* rec = socket_of(conn);
  int32_t n = -1;
  // Cleared so that an EAGAIN left over from an earlier call cannot make a lost socket look like a
  // quiet one in the test at the end.
  errno = 0;
  if (rec != nullptr) {
    if (rec->cfg.type == kSockAccepted) {
      // Everything queued, across the select thread's pieces, without a
      // wait: a request larger than one piece is answered in this pass, not
      // one piece per pass. The server thread holds mutexSocket.
      n = rec->rx_queue != nullptr
              ? static_cast<int32_t>(os_queue_read_stream(rec->rx_queue, out->data, size, 0, nullptr))
              : 0;
    } else if (rec->cfg.type == kSockClient) {
      // In slices: the system's stop does not wait out a server that never answers.
      uint32_t left = timeout_ms;
      // With slices of 100 ms, for example, a timeout of 250 waits 100, 100 and 50. The slice is
      // never larger than left, so the subtraction cannot wrap, and a timeout of 0 still polls
      // once.
      do {
        const uint32_t slice = left < kOpcuaRecvSliceMs ? left : kOpcuaRecvSliceMs;
        n = sock_recv_bytes(rec, out->data, size, slice);
        left -= slice;
      } while (n == 0 && left > 0 && !os_event_test(&evnCompletion));
      // A wait cut short by the stop becomes an error and closes the connection, so the caller
      // does not start waiting again. A poll with timeout 0 is exempt and still reports that
      // nothing came.
      if (n == 0 && timeout_ms > 0 && os_event_test(&evnCompletion)) n = -1;
    } else {
      n = 0;
    }
  }
  if (n > 0) {
    // The buffer was allocated at full size; the length is cut to the bytes that really arrived,
    // as the parser goes by it.
    out->length = static_cast<size_t>(n);
    return UA_STATUSCODE_GOOD;
  }
  UA_ByteString_deleteMembers(out);
  if (n == 0 || (errno == EAGAIN && timeout_ms == 0)) return UA_STATUSCODE_GOOD;
  conn->close(conn);
  return UA_STATUSCODE_BADCONNECTIONCLOSED;
}

// Closes the socket side only. A server entry stays in the list until the next listen pass, where
// recv reports the closed state and the entry is unlinked and handed to the stack. A second call
// returns at the state test, so the socket is dropped once.
int32_t opcua_conn_close_status(UA_Connection* conn) {
  if (conn->state == UA_CONNECTION_CLOSED) return 0;
  SocketRecord* rec = socket_of(conn);
  conn->state = UA_CONNECTION_CLOSED;
  if (rec != nullptr) sock_drop_connection(rec);
  return 0;
}

void opcua_conn_close(UA_Connection* conn) { opcua_conn_close_status(conn); }

// The stack's hook for giving the memory back. It does not search the list, which is why listen
// unlinks an entry before UA_Server_removeConnection.
void opcua_conn_free(UA_Connection* conn) { entry_release(entry_of(conn)); }

// ---- server network layer ----

UA_ServerNetworkLayer opcua_net_layer_new(UA_ConnectionConfig limits, uint16_t port, UA_Logger logger) {
  UA_ServerNetworkLayer nl{};
  nl.localConnectionConfig = limits;
  // The functions are set before the allocation, so a layer whose handle stayed null can still be
  // deleted along with the configuration. Callers recognise the failure by that null handle.
  nl.start = opcua_net_layer_start;
  nl.listen = opcua_net_layer_listen;
  nl.stop = opcua_net_layer_stop;
  nl.deleteMembers = opcua_net_layer_delete;
  OpcuaNetLayer* layer = static_cast<OpcuaNetLayer*>(UA_calloc(1, sizeof(OpcuaNetLayer)));
  if (layer == nullptr) return nl;
  layer->logger = logger != nullptr ? logger : UA_Log_Stdout;
  layer->limits = limits;
  layer->port = port;
  nl.handle = layer;
  return nl;
}

// Opens no socket: it builds the discovery URL and counts the local addresses. Accepted sockets
// come in through opcua_net_add_socket, and a count above 0 is what lets listen work.
UA_StatusCode opcua_net_layer_start(UA_ServerNetworkLayer* nl, const UA_String* custom_host) {
  OpcuaNetLayer* layer = static_cast<OpcuaNetLayer*>(nl->handle);
  if (layer == nullptr) return UA_STATUSCODE_BADINTERNALERROR;
  // Room for the longest host name; the URL is then cut to 254 characters.
  char url[300] = {};
  if (custom_host != nullptr && custom_host->length > 0) {
    // A UA_String has no terminating zero, so the length goes in as the precision. The longest
    // result is 10 characters of scheme, 255 of host and 7 for ":65535/", 272 in all, which fits
    // url.
    const int len = custom_host->length > 255 ? 255 : static_cast<int>(custom_host->length);
    std::snprintf(url, sizeof(url), "opc.tcp://%.*s:%d/", len, reinterpret_cast<const char*>(custom_host->data),
                  layer->port);
  } else {
    char host[256] = {};
    // One byte less than the array is offered, so the last zero survives even if the name is cut.
    // If the call fails, the URL stays empty and start goes on.
    if (gethostname(host, 255) == 0) std::snprintf(url, sizeof(url), "opc.tcp://%s:%d/", host, layer->port);
  }
  url[kOpcuaUrlMax] = '\0';
  UA_String_deleteMembers(&nl->discoveryUrl);
  nl->discoveryUrl = UA_String_fromChars(url);

  char service[8];
  std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(layer->port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type makes getaddrinfo list each address once instead of once per socket
  // type, which would inflate the count.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (getaddrinfo(nullptr, service, &hints, &res) != 0) {
    layer->address_count = 0;
    return UA_STATUSCODE_BADINTERNALERROR;
  }
  uint16_t count = 0;
  for (addrinfo* a = res; a != nullptr && count < kOpcuaMaxAddresses; a = a->ai_next) ++count;
  freeaddrinfo(res);
  layer->address_count = count;
  return count > 0 ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADINTERNALERROR;
}

// One pass over the connections. It does not wait, and the timeout argument is ignored. Without a
// successful start, or after stop, it does nothing.
UA_StatusCode opcua_net_layer_listen(UA_ServerNetworkLayer* nl, UA_Server* server, UA_UInt16) {
  OpcuaNetLayer* layer = static_cast<OpcuaNetLayer*>(nl->handle);
  if (layer == nullptr || layer->address_count == 0) return UA_STATUSCODE_GOOD;
  const UA_DateTime now = UA_DateTime_nowMonotonic();
  OpcuaConnEntry* next = nullptr;
  for (OpcuaConnEntry* e = layer->connections; e != nullptr; e = next) {
    // Saved first, because the entry may be unlinked, which clears its next, and its memory handed
    // back during this turn.
    next = e->next;
    UA_Connection* conn = &e->conn;
    // A peer that connects but does not complete its Hello would otherwise hold its entry for as
    // long as the socket lives. The limit is added to a UA_DateTime, so it must be in the same 100
    // ns units.
    if (conn->state == UA_CONNECTION_OPENING && conn->openingDate + kOpcuaHelloLimit < now) {
      entry_unlink(layer, e);
      conn->close(conn);
      UA_Server_removeConnection(server, conn);
      continue;
    }
    // Read until the queue is empty: what is there is answered now, not
    // after the next wait.
    UA_StatusCode rc = UA_STATUSCODE_GOOD;
    // The cap on rounds keeps one client that sends without pause from holding up the other
    // connections in this pass.
    for (uint32_t round = 0; round < kOpcuaReadRounds; ++round) {
      UA_ByteString message = UA_STRING_NULL;
      rc = conn->recv(conn, &message, 0);
      const bool got = rc == UA_STATUSCODE_GOOD && message.length > 0;
      if (got) UA_Server_processBinaryMessage(server, conn, &message);
      if (rc == UA_STATUSCODE_GOOD) conn->releaseRecvBuffer(conn, &message);
      // If handling the message closed the connection, rc is still GOOD and the entry stays for
      // now. The next pass gets BADCONNECTIONCLOSED from recv and cleans up below.
      if (!got || conn->state == UA_CONNECTION_CLOSED) break;
    }
    if (rc == UA_STATUSCODE_BADCONNECTIONCLOSED) {
      entry_unlink(layer, e);
      // Sessions are found through conn->channel, so they have to go before the server lets go of
      // the connection.
      remove_sessions_of(server, conn);
      UA_Server_removeConnection(server, conn);
    }
  }
  return UA_STATUSCODE_GOOD;
}

void opcua_net_layer_stop(UA_ServerNetworkLayer* nl, UA_Server*) {
  OpcuaNetLayer* layer = static_cast<OpcuaNetLayer*>(nl->handle);
  if (layer == nullptr) return;
  // With the count at 0 listen returns at once, so the closed entries stay in the list until
  // opcua_net_layer_delete frees them, or until a new start lets listen remove them.
  layer->address_count = 0;
  for (OpcuaConnEntry* e = layer->connections; e != nullptr; e = e->next) opcua_conn_close_status(&e->conn);
}

void opcua_net_layer_delete(UA_ServerNetworkLayer* nl) {
  UA_String_deleteMembers(&nl->discoveryUrl);
  OpcuaNetLayer* layer = static_cast<OpcuaNetLayer*>(nl->handle);
  if (layer == nullptr) return;
  while (OpcuaConnEntry* e = layer->connections) {
    layer->connections = e->next;
    entry_release(e);
  }
  UA_free(layer);
  nl->handle = nullptr;
}

OpcuaNetLayer* opcua_net_layer_of(UA_Server* server) {
  const UA_ServerConfig* cfg = server != nullptr ? UA_Server_getConfig(server) : nullptr;
  if (cfg == nullptr || cfg->networkLayersSize == 0) return nullptr;
  return static_cast<OpcuaNetLayer*>(cfg->networkLayers[0].handle);
}

void opcua_net_add_socket(UA_Server* server, int32_t fd, const SocketAddr*, SocketRecord* rec) {
  OpcuaNetLayer* layer = opcua_net_layer_of(server);
  if (layer == nullptr || rec == nullptr) return;
  OpcuaConnEntry* e = static_cast<OpcuaConnEntry*>(UA_calloc(1, sizeof(OpcuaConnEntry)));
  if (e == nullptr) return;
  e->socket = rec;
  // Remembers which use of the slot this entry belongs to. If the slot has generation 7 now and 8
  // after reuse, socket_of finds no socket for this entry instead of returning the new user's.
  e->generation = rec->generation;
  UA_Connection* c = &e->conn;
  c->sockfd = fd;
  c->handle = layer;
  c->localConf = layer->limits;
  c->remoteConf = layer->limits;
  c->state = UA_CONNECTION_OPENING;
  c->openingDate = UA_DateTime_nowMonotonic();
  c->send = opcua_conn_send;
  c->recv = opcua_conn_recv;
  c->close = close_op;
  c->free = opcua_conn_free;
  c->getSendBuffer = opcua_conn_get_send_buffer;
  c->releaseSendBuffer = opcua_conn_release_send;
  c->releaseRecvBuffer = opcua_conn_release_recv;
  // Put in front of the list, so a listen pass already under way does not meet it; the next one
  // does.
  e->next = layer->connections;
  layer->connections = e;
}

// Only marks the connection. Sessions and memory are left to the next listen pass. The generation
// is an argument rather than read from rec, so an entry for the slot's next user is not marked by
// mistake.
void opcua_net_close_socket(UA_Server* server, const SocketRecord* rec, uint32_t generation) {
  OpcuaNetLayer* layer = opcua_net_layer_of(server);
  if (layer == nullptr) return;
  for (OpcuaConnEntry* e = layer->connections; e != nullptr; e = e->next)
    if (e->socket == rec && e->generation == generation) e->conn.state = UA_CONNECTION_CLOSED;
}

// ---- client connection ----

void opcua_client_attach_socket(UA_Client* client, int32_t fd, SocketRecord* rec) {
  UA_Connection* c = UA_Client_getConnection(client);
  const UA_ClientConfig* cfg = UA_Client_getConfig(client);
  // Releases what an earlier connection still held before the wipe below loses the pointers. The
  // wipe also leaves free null, which is how is_server_conn tells a client connection.
  UA_Connection_deleteMembers(c);
  *c = UA_Connection{};
  c->state = UA_CONNECTION_OPENING;
  c->localConf = cfg->localConnectionConfig;
  c->remoteConf = cfg->localConnectionConfig;
  c->sockfd = fd;
  c->handle = rec;
  c->openingDate = UA_DateTime_nowMonotonic();
  c->getSendBuffer = opcua_conn_get_send_buffer;
  c->releaseSendBuffer = opcua_conn_release_send;
  c->send = opcua_conn_send;
  c->recv = opcua_conn_recv;
  c->releaseRecvBuffer = opcua_conn_release_recv;
  c->close = opcua_conn_close;
}

SocketRecord* opcua_client_socket_of(UA_Client* client) {
  UA_Connection* c = client != nullptr ? UA_Client_getConnection(client) : nullptr;
  return c != nullptr ? static_cast<SocketRecord*>(c->handle) : nullptr;
}

UA_StatusCode opcua_client_connect_attached(UA_Client* client, UA_Boolean endpoints, UA_Boolean new_session) {
  // A client in any other state counts as connected already and gets no second handshake. For a
  // disconnected one, opcua_client_attach_socket must have run first.
  if (UA_Client_getState(client) != UA_CLIENTSTATE_DISCONNECTED) return UA_STATUSCODE_GOOD;
  // The attached connection is open, so the stack calls no connection
  // function; no URL: the Hello carries an empty endpoint URL.
  return UA_Client_connectInternal(client, nullptr, endpoints, new_session);
}

// ---- read and write with status ----

UA_StatusCode opcua_server_read_value_status(UA_Server* server, const UA_NodeId* node, UA_Variant* out,
                                             UA_StatusCode* status) {
  UA_ReadValueId id{};
  id.nodeId = *node;
  id.attributeId = UA_ATTRIBUTEID_VALUE;
  UA_DataValue dv = UA_Server_read(server, &id, UA_TIMESTAMPSTORETURN_NEITHER);
  UA_StatusCode st = dv.hasStatus ? dv.status : UA_STATUSCODE_GOOD;
  // A missing value overrides whatever status came with it. A bad or uncertain status that does
  // come with a value is kept, and the value is still delivered.
  if (!dv.hasValue || dv.value.type == nullptr) st = UA_STATUSCODE_BADUNEXPECTEDERROR;
  if (status != nullptr) *status = st;
  // out is left untouched on this code alone. After any other result, bad ones included, the
  // caller has a variant to free.
  if (st == UA_STATUSCODE_BADUNEXPECTEDERROR) {
    UA_DataValue_deleteMembers(&dv);
    return UA_STATUSCODE_BADUNEXPECTEDERROR;
  }
  *out = dv.value;  // the caller owns the contents now
  // Emptied so that the delete below does not free the contents just handed over.
  dv.hasValue = false;
  dv.value = UA_Variant{};
  UA_DataValue_deleteMembers(&dv);
  return st;
}

UA_StatusCode opcua_client_write_value_status(UA_Client* client, const UA_NodeId* node, const UA_Variant* value,
                                              UA_StatusCode status) {
  if (value == nullptr) return UA_STATUSCODE_BADTYPEMISMATCH;
  UA_WriteValue wv{};
  wv.nodeId = *node;
  wv.attributeId = UA_ATTRIBUTEID_VALUE;
  wv.value.value = *value;
  // The caller keeps the variant: the request only borrows it.
  wv.value.value.storageType = UA_VARIANT_DATA_NODELETE;
  wv.value.hasValue = true;
  // GOOD is 0 and is left out of the request; a missing status already means good.
  if (status != 0) {
    wv.value.status = status;
    wv.value.hasStatus = true;
  }
  UA_WriteRequest req{};
  req.nodesToWriteSize = 1;
  // The request points at a local variable and borrows the caller's node id and value. That works
  // because the service call returns only when it is done, and req is deliberately not deleted.
  req.nodesToWrite = &wv;
  UA_WriteResponse resp{};
  __UA_Client_Service(client, &req, &UA_TYPES[UA_TYPES_WRITEREQUEST], &resp, &UA_TYPES[UA_TYPES_WRITERESPONSE]);
  UA_StatusCode rc = resp.responseHeader.serviceResult;
  // Two levels of result: the service as a whole, then the single node. rc is taken before the
  // response is freed.
  if (rc == UA_STATUSCODE_GOOD) rc = resp.resultsSize == 1 ? resp.results[0] : UA_STATUSCODE_BADUNEXPECTEDERROR;
  UA_deleteMembers(&resp, &UA_TYPES[UA_TYPES_WRITERESPONSE]);
  return rc;
}

// ---- server configuration ----

UA_ServerConfig* opcua_server_config_new(uint16_t port, const UA_ByteString* certificate, const OpcuaLogin* login) {
  // Builds the configuration as a chain: each step runs only if the ones before it succeeded, and
  // a single exit at the end deletes whatever was built so far.
  UA_ServerConfig* cfg = UA_ServerConfig_new_empty();
  if (cfg == nullptr) return nullptr;
  cfg->nThreads = 1;
  cfg->logger = UA_Log_Stdout;
  cfg->maxSecureChannels = 40;
  cfg->maxSecurityTokenLifetime = 600000;
  cfg->maxSessions = 100;
  cfg->maxSessionTimeout = 3600000.0;
  cfg->publishingIntervalLimits = UA_DurationRange{100.0, 3600000.0};
  cfg->lifeTimeCountLimits = UA_UInt32Range{3, 15000};
  cfg->keepAliveCountLimits = UA_UInt32Range{1, 100};
  cfg->maxNotificationsPerPublish = 1000;
  cfg->maxRetransmissionQueueSize = 0;
  cfg->samplingIntervalLimits = UA_DurationRange{50.0, 86400000.0};
  cfg->queueSizeLimits = UA_UInt32Range{1, 100};
  cfg->discoveryCleanupTimeout = 3600;

  bool ok = UA_Nodestore_default_new(&cfg->nodestore) == UA_STATUSCODE_GOOD;
  if (ok) {
    cfg->networkLayers = static_cast<UA_ServerNetworkLayer*>(UA_calloc(1, sizeof(UA_ServerNetworkLayer)));
    ok = cfg->networkLayers != nullptr;
  }
  if (ok) {
    // The size is set only once the array exists, so deleting a half-built configuration does not
    // walk a null array. The policies and endpoints below follow the same order.
    cfg->networkLayersSize = 1;
    cfg->networkLayers[0] = opcua_net_layer_new(UA_ConnectionConfig_default, port, cfg->logger);
    ok = cfg->networkLayers[0].handle != nullptr;
  }
  const UA_ByteString cert = certificate != nullptr ? *certificate : UA_STRING_NULL;
  if (ok && certificate != nullptr) ok = UA_String_copy(certificate, &cfg->serverCertificate) == UA_STATUSCODE_GOOD;
  if (ok) {
    UA_CertificateVerification_AcceptAll(&cfg->certificateVerification);
    cfg->securityPolicies = static_cast<UA_SecurityPolicy*>(UA_calloc(1, sizeof(UA_SecurityPolicy)));
    ok = cfg->securityPolicies != nullptr;
  }
  if (ok) {
    cfg->securityPoliciesSize = 1;
    // The policy is given the address of the verification member inside cfg, so that member is
    // filled in first, and cfg must not be moved or copied elsewhere afterwards.
    ok = UA_SecurityPolicy_None(&cfg->securityPolicies[0], &cfg->certificateVerification, cert, cfg->logger) ==
         UA_STATUSCODE_GOOD;
  }
  if (ok) {
    UA_UsernamePasswordLogin one{};
    // Without login data anonymous access is on; with it, allow_anonymous decides, and 0 turns it
    // off.
    const bool anonymous = login == nullptr || login->allow_anonymous != 0;
    if (login != nullptr) one = UA_UsernamePasswordLogin{login->user, login->password};
    ok = UA_AccessControl_default(&cfg->accessControl, anonymous, 1, &one) == UA_STATUSCODE_GOOD;
  }
  if (ok) {
    cfg->endpoints = static_cast<UA_EndpointDescription*>(UA_calloc(1, sizeof(UA_EndpointDescription)));
    ok = cfg->endpoints != nullptr;
  }
  if (ok) {
    cfg->endpointsSize = 1;
    UA_EndpointDescription* ep = &cfg->endpoints[0];
    ep->securityMode = UA_MESSAGESECURITYMODE_NONE;
    ep->securityPolicyUri = UA_String_fromChars(UA_SECURITY_POLICY_NONE_URI);
    ep->transportProfileUri = UA_String_fromChars(UA_TRANSPORT_PROFILE_UATCP);
    // UA_String_fromChars reports lack of memory only through an empty string, hence the length
    // test.
    ok = ep->securityPolicyUri.length > 0 && ep->transportProfileUri.length > 0;
    if (ok)
      ok = UA_Array_copy(cfg->accessControl.userTokenPolicies, cfg->accessControl.userTokenPoliciesSize,
                         reinterpret_cast<void**>(&ep->userIdentityTokens),
                         &UA_TYPES[UA_TYPES_USERTOKENPOLICY]) == UA_STATUSCODE_GOOD;
    // The token policies exist only after UA_AccessControl_default, so the endpoint is built after
    // it. The size is set once the copy has succeeded, so it never counts entries that are not
    // there.
    if (ok) ep->userIdentityTokensSize = cfg->accessControl.userTokenPoliciesSize;
    if (ok) ok = UA_ApplicationDescription_copy(&cfg->applicationDescription, &ep->server) == UA_STATUSCODE_GOOD;
    if (ok) ep->serverCertificate = text_copy(cfg->serverCertificate);
  }
  if (!ok) {
    UA_ServerConfig_delete(cfg);
    return nullptr;
  }
  return cfg;
}
