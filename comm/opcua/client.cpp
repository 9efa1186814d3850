// OPC UA client channels: a TCP client socket kept up by the socket
// service, a stack client whose session follows the socket's connect and
// close events, one subscription per monitored item, and synchronous writes.

#include <cstdio>
#include <cstring>

#include "comm/opcua/binding.h"
#include "comm/opcua/opcua.h"
#include "core/log.h"

namespace {

// Runs each client channel as a stack client on a socket that the socket service connects. The
// connect event opens the session, the channel's thread drives the stack and creates the
// subscriptions, and data changes land in the item values that readers copy out. A close event or
// a failed write ends the session and resets the items. The channel list, sessions and items are
// shared by the event thread, channel threads and callers under mutex_opcua. The list is created
// first, then a channel, its items and its start.
OsList* g_clients = nullptr;

// Callers hold mutex_opcua. Being on the list marks a channel as live: opcua_cli_free takes it off
// first, and the connect and close events test for it before they touch a session.
int32_t client_index(const OpcuaClientChannel* channel) {
  if (g_clients == nullptr || channel == nullptr) return -1;
  for (uint32_t i = 0; i < os_list_count(g_clients); ++i)
    if (os_list_get(g_clients, i, nullptr) == channel) return static_cast<int32_t>(i);
  return -1;
}

uint32_t item_count(const OpcuaClientChannel* channel) {
  return channel->items != nullptr ? os_list_count(channel->items) : 0;
}

// The node ID points at the text without copying it, so the text must outlive every use of the ID.
UA_NodeId string_node(const char* text) { return UA_NODEID_STRING(1, const_cast<char*>(text)); }

void* client_thread_entry(void* arg) {
  opcua_cli_thread(static_cast<OpcuaClientChannel*>(arg));
  return nullptr;
}

// On the client thread, without mutex_opcua: the connect waits for the
// server's answers, and nothing else reaches the stack client until it is
// published under the lock.
void open_session(OpcuaClientChannel* channel, SocketRecord* rec) {
  UA_ClientConfig cfg = UA_ClientConfig_default;
  UA_Client* client = UA_Client_new(cfg);
  if (client == nullptr) {
    sock_drop_connection(rec);
    return;
  }
  opcua_client_attach_socket(client, rec->fd, rec);
  const UA_StatusCode rc = channel->user == nullptr
                               ? UA_Client_connect(client, nullptr)
                               : UA_Client_connect_username(client, nullptr, channel->user, channel->password);
  if (rc != UA_STATUSCODE_GOOD) {
    UA_Client_delete(client);
    sock_drop_connection(rec);
    return;
  }
  OsMutexGuard lock(&mutex_opcua);
  // A channel being released, or one that got a session meanwhile, keeps none of this one.
  if (!os_event_test(&channel->run) || client_index(channel) < 0 || channel->client != nullptr) {
    UA_Client_delete(client);
    return;
  }
  channel->client = client;
  channel->sessions++;
  if (dbg_info_on()) dbg_printf("OPCUA client open canal address:%s port:%d\n", channel->address, channel->port);
  os_countdown_start(kOpcuaFirstPassMs, &channel->retry);
}

// A failed write ends the session only when the session or its transport
// failed; any other status concerns the one item.
bool write_ends_session(UA_Client* client, UA_StatusCode rc) {
  if (UA_Client_getState(client) != UA_CLIENTSTATE_SESSION) return true;
  switch (rc) {
    case UA_STATUSCODE_BADSESSIONIDINVALID:
    case UA_STATUSCODE_BADSESSIONCLOSED:
    case UA_STATUSCODE_BADSESSIONNOTACTIVATED:
    case UA_STATUSCODE_BADSECURECHANNELIDINVALID:
    case UA_STATUSCODE_BADSECURECHANNELCLOSED:
    case UA_STATUSCODE_BADSECURECHANNELTOKENUNKNOWN:
    case UA_STATUSCODE_BADCONNECTIONCLOSED:
    case UA_STATUSCODE_BADCONNECTIONREJECTED:
    case UA_STATUSCODE_BADDISCONNECT:
    case UA_STATUSCODE_BADSERVERNOTCONNECTED:
    case UA_STATUSCODE_BADNOTCONNECTED:
    case UA_STATUSCODE_BADTIMEOUT:
    case UA_STATUSCODE_BADREQUESTTIMEOUT:
      return true;
    default:
      return false;
  }
}

// Only types whose values fit a plain copy are kept; a text would keep a
// pointer into the stack's freed notification.
bool type_storable(uint32_t type_index) {
  return type_index < UA_TYPES_COUNT && UA_TYPES[type_index].pointerFree;
}

}  // namespace

// ---- list, create, items, start ----

void opcua_cli_list_new() {
  OsMutexGuard lock(&mutex_opcua);
  if (g_clients == nullptr) g_clients = os_list_new(1, 1);
}

OpcuaClientChannel* opcua_cli_create(uint16_t port, const char* address, uint8_t anonymous, const char* user,
                                     const char* password) {
  OpcuaClientChannel* c = static_cast<OpcuaClientChannel*>(std::calloc(1, sizeof(OpcuaClientChannel)));
  if (c == nullptr) return nullptr;
  c->port = port;
  c->address = address != nullptr ? address : "";
  if (anonymous == 0) {
    c->user = user != nullptr ? user : "";
    c->password = password != nullptr ? password : "";
  }
  // Cannot fail: a default mutex and a condition on the monotonic clock.
  (void)os_event_init(&c->run, 1);
  (void)os_event_init(&c->wake, 0);
  OsMutexGuard lock(&mutex_opcua);
  if (g_clients == nullptr || os_list_append(g_clients, c, 0) < 0) {
    os_event_destroy(&c->run);
    os_event_destroy(&c->wake);
    std::free(c);
    return nullptr;
  }
  return c;
}

int32_t opcua_cli_add_item(OpcuaClientChannel* channel, const char* name, uint32_t type_index,
                           uint32_t interval_ms) {
  if (channel == nullptr || name == nullptr || !type_storable(type_index)) return -1;
  OsMutexGuard lock(&mutex_opcua);
  if (channel->items == nullptr) channel->items = os_list_new(kOpcuaItemCapacity, kOpcuaItemCapacity);
  if (channel->items == nullptr) return -1;
  // The list keeps its own copy of the item, but name stays the caller's pointer. Subscription 0
  // means not subscribed yet. Once a pass has succeeded the countdown is off, so an item added
  // later waits for the next session.
  OpcuaClientItem item{name, type_index, interval_ms, 0, OsBuffer{}, UA_STATUSCODE_BADNOTCONNECTED};
  return os_list_append(channel->items, &item, sizeof(item));
}

OpcuaClientItem* opcua_cli_item(OpcuaClientChannel* channel, int32_t index) {
  if (channel == nullptr || index < 0 || static_cast<uint32_t>(index) >= item_count(channel)) return nullptr;
  return static_cast<OpcuaClientItem*>(os_list_get(channel->items, static_cast<uint32_t>(index), nullptr));
}

OsThread opcua_cli_start(OpcuaClientChannel* channel) {
  if (channel == nullptr) return 0;
  // The channel goes in as user_data, which is how socket events and data changes find it. If no
  // socket can be set up, the thread still starts and idles without a session.
  SocketConfig cfg;
  if (sock_cfg_init_addr(kSockClient, 0, channel->port, channel->address, opcua_cli_on_socket_event, channel,
                         &cfg) != nullptr)
    channel->socket = sock_open(&cfg, nullptr);
  char name[64];
  std::snprintf(name, sizeof(name), "%s_%p", "client_opcua_thread", static_cast<void*>(channel));
  channel->thread = os_thread_start(name, kOpcuaThreadStack, os_prio_normal(), client_thread_entry, channel);
  return channel->thread;
}

// ---- socket callback (event thread, mutexCallCB held: only notes what happened) ----

void opcua_cli_on_socket_event(SocketRecord* rec, SocketEventInfo* info) {
  // No session is opened or closed while the system stops: the release does that.
  if (os_event_test(&evnCompletion)) return;
  OpcuaClientChannel* channel = static_cast<OpcuaClientChannel*>(rec->cfg.user_data);
  switch (info->event) {
    case kSockEvData:
      os_event_set(&channel->wake);
      break;
    case kSockEvClosed:
      channel->notices.fetch_or(kOpcuaNoticeClosed);
      os_event_set(&channel->wake);
      break;
    case kSockEvConnected:
      channel->connected.store(rec);
      channel->notices.fetch_or(kOpcuaNoticeConnected);
      os_event_set(&channel->wake);
      break;
    default:
      break;
  }
}

// ---- thread ----

void opcua_cli_thread(OpcuaClientChannel* channel) {
  while (os_event_test(&channel->run)) {
    if (os_event_wait(&channel->wake, 10)) os_event_reset(&channel->wake);
    // In the order they happen: a loss ends the session, a connect opens the next.
    const uint32_t notices = channel->notices.exchange(0);
    if (notices & kOpcuaNoticeClosed) {
      OsMutexGuard lock(&mutex_opcua);
      if (channel->client != nullptr) opcua_cli_close_session(channel);
    }
    if ((notices & kOpcuaNoticeConnected) && os_event_test(&channel->run)) {
      bool idle = false;
      {
        OsMutexGuard lock(&mutex_opcua);
        idle = channel->client == nullptr;
      }
      SocketRecord* rec = channel->connected.load();
      if (idle && rec != nullptr) open_session(channel, rec);
    }
    OsMutexGuard lock(&mutex_opcua);
    if (channel->client == nullptr) continue;
    // A failure closes the stack client; the socket's close notice then ends the session.
    (void)UA_Client_runAsync(channel->client, 1);
    if (channel->client != nullptr && channel->retry.remaining != 0 && os_countdown_expired(&channel->retry) != 0)
      opcua_cli_subscribe_items(channel);
  }
}

void opcua_cli_subscribe_items(OpcuaClientChannel* channel) {
  bool failed = false;
  for (uint32_t i = 0; i < item_count(channel) && channel->client != nullptr; ++i) {
    OpcuaClientItem* item = opcua_cli_item(channel, static_cast<int32_t>(i));
    // The two steps are tested apart, so a retry goes on where it stopped: an item with
    // subscription 12 whose monitoring failed keeps the 12 and repeats only the second step.
    if (item->subscription_id == 0) {
      if (dbg_verbose_on()) dbg_printf("Create subscription item \"%s\"\n", item->name);
      UA_CreateSubscriptionRequest req = UA_CreateSubscriptionRequest_default();
      req.requestedPublishingInterval = item->interval_ms;
      UA_CreateSubscriptionResponse resp =
          UA_Client_Subscriptions_create(channel->client, req, nullptr, nullptr, nullptr);
      item->subscription_id = resp.subscriptionId;
      const UA_StatusCode rc = resp.responseHeader.serviceResult;
      UA_deleteMembers(&resp, &UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONRESPONSE]);
      if (rc != UA_STATUSCODE_GOOD) {
        if (dbg_error_on()) dbg_printf("Error:%X create subscription item \"%s\"\n", rc, item->name);
        failed = true;
        continue;
      }
    }
    if (item->value.data == nullptr && channel->client != nullptr) {
      if (dbg_verbose_on()) dbg_printf("Start Monitoring item \"%s\"\n", item->name);
      const UA_MonitoredItemCreateRequest req = UA_MonitoredItemCreateRequest_default(string_node(item->name));
      UA_MonitoredItemCreateResult res = UA_Client_MonitoredItems_createDataChange(
          channel->client, item->subscription_id, UA_TIMESTAMPSTORETURN_BOTH, req, nullptr,
          opcua_cli_on_data_change, nullptr);
      const UA_StatusCode rc = res.statusCode;
      UA_MonitoredItemCreateResult_deleteMembers(&res);
      // The session may have closed inside the call: the item was reset then.
      if (channel->client != nullptr) item->status = rc;
      if (rc != UA_STATUSCODE_GOOD) {
        if (dbg_error_on()) dbg_printf("Error:%X start Monitoring item \"%s\"\n", rc, item->name);
        failed = true;
      }
    }
  }
  // Closing the session has switched the countdown off, and it must stay off until open_session
  // starts it for the next session.
  if (channel->client == nullptr) return;
  if (failed)
    os_countdown_start(kOpcuaRetryMs, &channel->retry);
  else
    os_countdown_clear(&channel->retry);
}

void opcua_cli_on_data_change(UA_Client* client, uint32_t sub_id, void*, uint32_t, void*, UA_DataValue* value) {
  if (os_event_test(&evnCompletion)) return;
  SocketRecord* rec = opcua_client_socket_of(client);
  if (rec == nullptr || value == nullptr) return;
  OpcuaClientChannel* channel = static_cast<OpcuaClientChannel*>(rec->cfg.user_data);
  OpcuaClientItem* item = nullptr;
  for (uint32_t i = 0; i < item_count(channel) && item == nullptr; ++i) {
    OpcuaClientItem* it = opcua_cli_item(channel, static_cast<int32_t>(i));
    if (it->subscription_id == sub_id) item = it;
  }
  if (item == nullptr) return;
  item->status = value->hasStatus ? value->status : UA_STATUSCODE_GOOD;
  const UA_Variant& v = value->value;
  bool kept = true;
  if (value->hasValue && v.type != nullptr && v.data != nullptr) {
    if (v.type->typeIndex != item->type_index || !UA_Variant_isScalar(&v) || !v.type->pointerFree) {
      if (dbg_error_on()) dbg_printf("Type mismatch in the requested element - id %s:%u\n", item->name, sub_id);
      return;
    }
    kept = os_buf_set(&item->value, v.data, v.type->memSize) != 0;
  } else if (item->value.data == nullptr) {
    const uint8_t zero[4] = {};
    kept = os_buf_set(&item->value, zero, sizeof(zero)) != 0;
  }
  if (!kept) {
    if (dbg_error_on()) dbg_printf("Error allocate memory in the requested element - id %s:%u\n", item->name, sub_id);
    return;
  }
  if (dbg_verbose_on()) {
    dbg_printf("The Answer has changed - id %s:%u\n", item->name, sub_id);
    uint32_t word = 0;
    std::memcpy(&word, item->value.data, item->value.length < 4 ? item->value.length : 4);
    if (item->type_index == UA_TYPES_UINT32) {
      dbg_printf("\tuint32:%d", static_cast<int>(word));
    } else if (item->type_index == UA_TYPES_FLOAT) {
      float f;
      std::memcpy(&f, &word, 4);
      dbg_printf("\tfloat:%f", static_cast<double>(f));
    } else if (item->type_index == UA_TYPES_INT32) {
      dbg_printf("\tint32:%d", static_cast<int>(word));
    }
    dbg_printf(", status:%X\n", item->status);
  }
}

void opcua_cli_close_session(OpcuaClientChannel* channel) {
  OsMutexGuard lock(&mutex_opcua);
  for (uint32_t i = 0; i < item_count(channel); ++i) {
    OpcuaClientItem* item = opcua_cli_item(channel, static_cast<int32_t>(i));
    item->subscription_id = 0;
    os_buf_free(&item->value);
    item->value = OsBuffer{};
    item->status = UA_STATUSCODE_BADNOTCONNECTED;
  }
  if (channel->client != nullptr) {
    UA_Client* client = channel->client;
    // Cleared first: the close below drops the socket, whose close event
    // must find no session left to close.
    channel->client = nullptr;
    (void)UA_Client_close(client);  // fails only without a client
    UA_Client_delete(client);
  }
  os_countdown_clear(&channel->retry);
  if (dbg_info_on()) dbg_printf("OPCUA client closed canal address:%s port:%d\n", channel->address, channel->port);
}

// ---- element calls ----

int32_t opcua_cli_read_item(OpcuaClientChannel* channel, int32_t index, uint32_t* type_index, void* buffer,
                            uint32_t size, uint32_t* status) {
  if (os_event_test(&evnCompletion)) return -1;
  OsMutexGuard lock(&mutex_opcua);
  OpcuaClientItem* item = opcua_cli_item(channel, index);
  // A buffer smaller than the stored value gives -1 and no partial copy: 4 bytes are too few for a
  // stored double of 8. Before the first value the result is 0, with type and status still filled
  // in.
  if (item == nullptr || buffer == nullptr || size < item->value.length) return -1;
  if (item->value.length > 0) std::memcpy(buffer, item->value.data, item->value.length);
  if (type_index != nullptr) *type_index = item->type_index;
  if (status != nullptr) *status = item->status;
  return static_cast<int32_t>(item->value.length);
}

int32_t opcua_cli_write_item(OpcuaClientChannel* channel, const char* name, uint32_t type_index,
                             const void* value, uint32_t status) {
  if (os_event_test(&evnCompletion)) return 1;
  if (channel == nullptr || name == nullptr || value == nullptr) return 0;
  OsMutexGuard lock(&mutex_opcua);
  if (channel->client == nullptr) return 0;
  UA_StatusCode rc = UA_STATUSCODE_BADTYPEMISMATCH;
  UA_Variant v{};
  // The element hands a 32-bit word: only types that fit in it are sent.
  if (type_index < UA_TYPES_COUNT && UA_TYPES[type_index].pointerFree && UA_TYPES[type_index].memSize <= 4) {
    rc = UA_Variant_setScalarCopy(&v, value, &UA_TYPES[type_index]);
    if (rc == UA_STATUSCODE_GOOD) {
      const UA_NodeId id = string_node(name);
      rc = opcua_client_write_value_status(channel->client, &id, &v, status);
    }
  }
  if (rc != UA_STATUSCODE_GOOD) {
    if (dbg_error_on()) dbg_printf("Error:%X send opcua item \"%s\"\n", rc, name);
    if (channel->client != nullptr && write_ends_session(channel->client, rc)) opcua_cli_close_session(channel);
  }
  UA_Variant_deleteMembers(&v);
  return 0;
}

uint8_t opcua_cli_is_open(OpcuaClientChannel* channel, uint32_t* sessions) {
  if (channel == nullptr) return 0;
  OsMutexGuard lock(&mutex_opcua);
  // The count grows with each opened session, so a caller that sees 3 and later 4 knows of a
  // reconnect even if both polls report an open session.
  if (sessions != nullptr) *sessions = channel->sessions;
  return channel->client != nullptr ? 1 : 0;
}

// ---- release ----

void opcua_cli_free(OpcuaClientChannel* channel) {
  {
    OsMutexGuard lock(&mutex_opcua);
    const int32_t i = client_index(channel);
    if (i < 0) return;
    (void)os_list_remove(g_clients, static_cast<uint32_t>(i));  // i was just found
  }
  os_event_reset(&channel->run);
  if (channel->thread != 0) os_thread_join(channel->thread);
  channel->thread = 0;
  {
    OsMutexGuard lock(&mutex_opcua);
    if (channel->client != nullptr) opcua_cli_close_session(channel);
  }
  if (channel->socket != nullptr) sock_close(channel->socket);
  for (uint32_t i = 0; i < item_count(channel); ++i) os_buf_free(&opcua_cli_item(channel, static_cast<int32_t>(i))->value);
  os_list_destroy(&channel->items);
  os_event_destroy(&channel->run);
  os_event_destroy(&channel->wake);
  std::free(channel);
}

void opcua_cli_free_all() {
  while (true) {
    OpcuaClientChannel* first = nullptr;
    {
      OsMutexGuard lock(&mutex_opcua);
      if (g_clients == nullptr || os_list_count(g_clients) == 0) break;
      // The first entry is taken anew each time, since opcua_cli_free removes it from the list.
      // The lock ends with this block because that function joins a thread which needs the mutex.
      first = static_cast<OpcuaClientChannel*>(os_list_get(g_clients, 0, nullptr));
    }
    opcua_cli_free(first);
  }
  OsMutexGuard lock(&mutex_opcua);
  os_list_destroy(&g_clients);
}
