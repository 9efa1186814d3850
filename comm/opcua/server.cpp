// OPC UA servers: one stack server per server element, its variables in
// folders cut from their paths, a thread per server driving the stack, and
// the connections the socket service accepts on the server's listener.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "comm/opcua/binding.h"
#include "comm/opcua/opcua.h"

namespace {

OsList* g_servers = nullptr;

// What the socket callbacks saw, carried from under mutexSocket to the
// server thread, which applies it under the server's lock before its next pass.
struct OpcuaNotice {
  uint8_t closed;  // 0: accepted, 1: closed
  SocketRecord* rec;
  uint32_t generation;
  int32_t fd;
  SocketAddr peer;
};

struct NoticeSink {
  OpcuaServerChannel* server;
  std::vector<OpcuaNotice> notices;
};

// A leaf lock: nothing else is taken while it is held. A server leaves the
// sinks before it is freed, so a late callback finds nothing to touch.
std::mutex g_notice_lock;
std::vector<NoticeSink> g_sinks;

NoticeSink* sink_of(OpcuaServerChannel* server) {
  for (NoticeSink& s : g_sinks)
    if (s.server == server) return &s;
  return nullptr;
}

[[nodiscard]] bool post_notice(OpcuaServerChannel* server, const OpcuaNotice& n) {
  std::lock_guard<std::mutex> lock(g_notice_lock);
  NoticeSink* sink = sink_of(server);
  if (sink == nullptr) return false;
  sink->notices.push_back(n);
  os_event_set(&server->wake);
  return true;
}

bool server_live(OpcuaServerChannel* server) {
  std::lock_guard<std::mutex> lock(g_notice_lock);
  return sink_of(server) != nullptr;
}

// Under the server's lock, outside mutexSocket. The records of closed
// connections go to the caller, which releases them once it holds no lock:
// sock_close takes mutexCallCB, which comes before both.
void apply_notices(OpcuaServerChannel* server, std::vector<SocketRecord*>* to_close) {
  std::vector<OpcuaNotice> list;
  {
    std::lock_guard<std::mutex> lock(g_notice_lock);
    NoticeSink* sink = sink_of(server);
    if (sink == nullptr) return;
    list.swap(sink->notices);
  }
  for (const OpcuaNotice& n : list) {
    if (n.closed) {
      opcua_net_close_socket(server->server, n.rec, n.generation);
      to_close->push_back(n.rec);
    } else {
      opcua_net_add_socket(server->server, n.fd, &n.peer, n.rec);
    }
  }
}

int32_t server_index(OpcuaServerChannel* server) {
  if (g_servers == nullptr) return -1;
  for (uint32_t i = 0; i < os_list_count(g_servers); ++i)
    if (os_list_get(g_servers, i, nullptr) == server) return static_cast<int32_t>(i);
  return -1;
}

void* server_thread_entry(void* arg) {
  opcua_srv_thread(static_cast<OpcuaServerChannel*>(arg));
  return nullptr;
}

UA_NodeId string_node(const char* text) { return UA_NODEID_STRING(1, const_cast<char*>(text)); }

UA_LocalizedText en_text(const char* text) {
  return UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(text != nullptr ? text : ""));
}

// Adds the folder ns=1;s=<segment> under parent unless an object of that id exists.
void add_folder(UA_Server* server, const UA_NodeId& parent, const char* segment) {
  const UA_NodeId id = string_node(segment);
  UA_NodeClass cls = UA_NODECLASS_UNSPECIFIED;
  if (__UA_Server_read(server, &id, UA_ATTRIBUTEID_NODECLASS, &cls) == UA_STATUSCODE_GOOD &&
      cls == UA_NODECLASS_OBJECT)
    return;
  UA_ObjectAttributes attr = UA_ObjectAttributes_default;
  attr.displayName = en_text(segment);
  attr.description = en_text(segment);
  const UA_NodeId organizes = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
  const UA_NodeId folder_type = UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE);
  // A folder that cannot be made fails the add of the variable below it,
  // whose caller reports it.
  (void)__UA_Server_addNode(server, UA_NODECLASS_OBJECT, &id, &parent, &organizes,
                            UA_QUALIFIEDNAME(1, const_cast<char*>(segment)), &folder_type, &attr,
                            &UA_TYPES[UA_TYPES_OBJECTATTRIBUTES], nullptr, nullptr);
}

// Cuts the remaining text at its first backslash, else at its first slash.
char* next_separator(char* text) {
  char* back = std::strchr(text, '\\');
  return back != nullptr ? back : std::strchr(text, '/');
}

}  // namespace

// ---- list, create, start ----

void opcua_srv_list_new() {
  OsMutexGuard lock(&mutex_opcua);
  if (g_servers == nullptr) g_servers = os_list_new(1, 1);
}

uint32_t opcua_srv_count() {
  OsMutexGuard lock(&mutex_opcua);
  return g_servers != nullptr ? os_list_count(g_servers) : 0;
}

OpcuaServerChannel* opcua_srv_create(uint16_t port, uint16_t max_conn, uint8_t anonymous, const char* user,
                                     const char* password) {
  OpcuaLogin login{1, UA_STRING_NULL, UA_STRING_NULL};
  if (anonymous == 0) {
    login.allow_anonymous = 0;
    login.user = UA_STRING(const_cast<char*>(user != nullptr ? user : ""));
    login.password = UA_STRING(const_cast<char*>(password != nullptr ? password : ""));
  }
  OpcuaServerChannel* s = static_cast<OpcuaServerChannel*>(std::calloc(1, sizeof(OpcuaServerChannel)));
  if (s == nullptr) return nullptr;
  s->port = port;
  s->max_conn = max_conn;
  // Zeroed, the lock would not be recursive: no server without it.
  if (!os_mutex_init_ranked(&s->lock, kLockOpcuaServer)) {
    std::free(s);
    return nullptr;
  }
  OsMutexGuard lock(&mutex_opcua);
  s->config = opcua_server_config_new(port, nullptr, &login);
  if (s->config != nullptr) s->server = UA_Server_new(s->config);
  if (s->server == nullptr || g_servers == nullptr) {
    if (s->server != nullptr) UA_Server_delete(s->server);
    if (s->config != nullptr) UA_ServerConfig_delete(s->config);
    os_mutex_destroy(&s->lock);
    std::free(s);
    return nullptr;
  }
  os_buf_init(&s->path, 16);
  os_buf_init(&s->segment, 16);
  // Cannot fail: a default mutex and a condition on the monotonic clock.
  (void)os_event_init(&s->wake, 0);
  (void)os_event_init(&s->run, 0);
  {
    std::lock_guard<std::mutex> sinks(g_notice_lock);
    g_sinks.push_back(NoticeSink{s, {}});
  }
  if (os_list_append(g_servers, s, 0) < 0) {
    {
      std::lock_guard<std::mutex> sinks(g_notice_lock);
      g_sinks.pop_back();
    }
    UA_Server_delete(s->server);
    UA_ServerConfig_delete(s->config);
    os_buf_free(&s->path);
    os_buf_free(&s->segment);
    os_event_destroy(&s->wake);
    os_event_destroy(&s->run);
    os_mutex_destroy(&s->lock);
    std::free(s);
    return nullptr;
  }
  return s;
}

void opcua_srv_start(OpcuaServerChannel* server) {
  OsMutexGuard lock(&mutex_opcua);
  if (server == nullptr || server->thread != 0) return;
  char name[48];
  std::snprintf(name, sizeof(name), "%s_%u", "server_opcua_thread", static_cast<unsigned>(server->port));
  server->thread = os_thread_start(name, kOpcuaThreadStack, os_prio_normal(), server_thread_entry, server);
}

// ---- thread ----

void opcua_srv_thread(OpcuaServerChannel* server) {
  {
    OsMutexGuard lock(&server->lock);
    if (server->stopping == 0 && UA_Server_run_startup(server->server) == UA_STATUSCODE_GOOD) {
      os_event_set(&server->run);
      SocketConfig cfg;
      if (sock_cfg_init(kSockFamilyIpv4, kSockListener, 1, server->port, nullptr, nullptr, 0, opcua_srv_on_accept,
                        server, &cfg) != nullptr) {
        sock_cfg_set_max_conn(server->max_conn, &cfg);
        sock_cfg_set_direct(1, &cfg);
        server->listener = sock_open(&cfg, nullptr);
      }
    }
  }
  std::vector<SocketRecord*> to_close;
  while (os_event_test(&server->run)) {
    if (os_event_wait(&server->wake, 10)) os_event_reset(&server->wake);
    {
      OsMutexGuard own(&server->lock);
      apply_notices(server, &to_close);
      OsMutexGuard socket(&mutexSocket);
      UA_Server_run_iterate(server->server, true);
    }
    // Marked closed above: no operation of the stack touches them any more.
    // A client of this process may hold mutexCallCB while it waits for this
    // server's answer, so a record whose release would wait stays for the next pass.
    size_t kept = 0;
    for (SocketRecord* rec : to_close) {
      if (os_mutex_try_lock(&mutexCallCB)) {
        sock_close(rec);
        os_mutex_unlock(&mutexCallCB);
      } else {
        to_close[kept++] = rec;
      }
    }
    to_close.resize(kept);
  }
  {
    OsMutexGuard lock(&server->lock);
    (void)UA_Server_run_shutdown(server->server);  // the stop goes on whatever it answers
  }
  for (SocketRecord* rec : to_close) sock_close(rec);
}

// ---- socket callbacks (direct: mutexSocket held, never an OPC UA lock) ----

void opcua_srv_on_accept(SocketRecord* listener, SocketEventInfo* info) {
  // While the system stops nothing is adopted: the socket service closes the descriptor.
  if (os_event_test(&evnCompletion)) return;
  if (info->event != kSockEvAccepted || info->pointer == nullptr) return;
  OpcuaServerChannel* server = static_cast<OpcuaServerChannel*>(listener->cfg.user_data);
  // A released server adopts nothing: the socket service closes the descriptor.
  if (!server_live(server)) return;
  SocketConfig tmpl = *static_cast<const SocketConfig*>(info->pointer);
  sock_cfg_set_callback(1, opcua_srv_on_socket_event, server, &tmpl);
  sock_cfg_set_direct(1, &tmpl);
  SocketRecord* rec = sock_adopt(&tmpl, nullptr, static_cast<int32_t>(info->value));
  if (rec == nullptr) return;
  const OpcuaNotice n{0, rec, rec->generation, static_cast<int32_t>(info->value), info->peer};
  if (!post_notice(server, n)) sock_close(rec);
}

void opcua_srv_on_socket_event(SocketRecord* rec, SocketEventInfo* info) {
  // The stop closes every socket record itself.
  if (os_event_test(&evnCompletion)) return;
  OpcuaServerChannel* server = static_cast<OpcuaServerChannel*>(rec->cfg.user_data);
  switch (info->event) {
    case kSockEvData: {
      std::lock_guard<std::mutex> lock(g_notice_lock);
      if (sink_of(server) != nullptr) os_event_set(&server->wake);
      break;
    }
    case kSockEvClosed:
      // The record is released by the server thread, after its connection
      // was marked closed; without a server it is released here.
      if (!post_notice(server, OpcuaNotice{1, rec, rec->generation, 0, {}})) sock_close(rec);
      break;
    default:
      break;
  }
}

// ---- variables ----

uint32_t opcua_srv_write_node(UA_Server* server, const char* name, const UA_Variant* value, uint32_t status) {
  UA_WriteValue wv{};
  wv.nodeId = string_node(name);
  wv.attributeId = UA_ATTRIBUTEID_VALUE;
  wv.value.value = *value;
  wv.value.value.storageType = UA_VARIANT_DATA_NODELETE;
  wv.value.hasValue = true;
  if (status != 0) {
    wv.value.status = status;
    wv.value.hasStatus = true;
  }
  return UA_Server_write(server, &wv);
}

uint32_t opcua_srv_add_variable(OpcuaServerChannel* server, const char* name, const char* path,
                                const char* display, const char* description, uint8_t access,
                                const UA_Variant* value, uint32_t status) {
  OsMutexGuard lock(&server->lock);
  UA_VariableAttributes attr = UA_VariableAttributes_default;
  attr.displayName = en_text(display);
  attr.description = en_text(description);
  attr.value = *value;
  attr.value.storageType = UA_VARIANT_DATA_NODELETE;
  attr.dataType = value->type != nullptr ? value->type->typeId : UA_NODEID_NULL;
  attr.valueRank = -1;
  attr.accessLevel = access;
  attr.userAccessLevel = access;

  UA_NodeId parent = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
  if (path != nullptr && path[0] != '\0' && os_buf_set(&server->path, path, std::strlen(path) + 1)) {
    char* rest = reinterpret_cast<char*>(server->path.data);
    while (true) {
      while (*rest == '\\' || *rest == '/') ++rest;
      if (*rest == '\0') break;
      char* sep = next_separator(rest);
      if (sep != nullptr) *sep = '\0';
      add_folder(server->server, parent, rest);
      const size_t len = std::strlen(rest) + 1;
      if (!os_buf_set(&server->segment, rest, static_cast<uint32_t>(len))) break;
      parent = string_node(reinterpret_cast<const char*>(server->segment.data));
      if (sep == nullptr) break;
      rest = sep + 1;
    }
  }
  const UA_NodeId id = string_node(name);
  const UA_NodeId organizes = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
  const UA_NodeId var_type = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE);
  const UA_StatusCode rc = __UA_Server_addNode(server->server, UA_NODECLASS_VARIABLE, &id, &parent, &organizes,
                                               UA_QUALIFIEDNAME(1, const_cast<char*>(name)), &var_type, &attr,
                                               &UA_TYPES[UA_TYPES_VARIABLEATTRIBUTES], nullptr, nullptr);
  if (status != 0) return opcua_srv_write_node(server->server, name, value, status);
  return rc;
}

uint32_t opcua_srv_add_elem_variable(OpcuaServerChannel* server, const char* name, const char* path,
                                     const char* display, const char* description, uint8_t type_index,
                                     uint8_t access, const void* value, uint32_t status) {
  if (server == nullptr || name == nullptr || type_index >= UA_TYPES_COUNT) return UA_STATUSCODE_BADINTERNALERROR;
  OsMutexGuard lock(&server->lock);
  // Zero of every type: a number 0, an empty String.
  alignas(8) uint8_t zero[16] = {};
  if (UA_TYPES[type_index].memSize > sizeof(zero)) return UA_STATUSCODE_BADINTERNALERROR;
  UA_Variant v{};
  UA_Variant_setScalar(&v, const_cast<void*>(value != nullptr ? value : zero), &UA_TYPES[type_index]);
  return opcua_srv_add_variable(server, name, path, display, description, access, &v, status);
}

int32_t opcua_srv_read_value(OpcuaServerChannel* server, const char* name, uint32_t* type_index, void* buffer,
                             uint32_t size, uint32_t* status) {
  if (os_event_test(&evnCompletion)) return -1;
  if (server == nullptr || name == nullptr || buffer == nullptr) return -1;
  OsMutexGuard lock(&server->lock);
  const UA_NodeId id = string_node(name);
  UA_Variant v{};
  UA_StatusCode st = 0;
  const UA_StatusCode rc = opcua_server_read_value_status(server->server, &id, &v, &st);
  if (status != nullptr) *status = st;
  if (rc == UA_STATUSCODE_BADUNEXPECTEDERROR) {
    std::memset(buffer, 0, size);
    return static_cast<int32_t>(UA_STATUSCODE_BADUNEXPECTEDERROR);
  }
  int32_t answer = static_cast<int32_t>(rc);
  const UA_DataType* type = v.type;
  if (type == &UA_TYPES[UA_TYPES_STRING]) {
    // The text itself, not the stack's pointer to it: it is freed below.
    const UA_String* s = static_cast<const UA_String*>(v.data);
    if (size < kOpcuaTextHead) {
      answer = static_cast<int32_t>(UA_STATUSCODE_BADOUTOFMEMORY);
    } else {
      const uint32_t len = s->length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s->length);
      const uint32_t room = size - kOpcuaTextHead;
      std::memcpy(buffer, &len, 4);
      if (len > 0) std::memcpy(static_cast<uint8_t*>(buffer) + kOpcuaTextHead, s->data, len < room ? len : room);
      if (type_index != nullptr) *type_index = UA_TYPES_STRING;
    }
  } else if (type == nullptr || v.data == nullptr || !UA_Variant_isScalar(&v) || size < type->memSize ||
             !type->pointerFree) {
    answer = static_cast<int32_t>(UA_STATUSCODE_BADOUTOFMEMORY);
  } else {
    std::memcpy(buffer, v.data, type->memSize);
    if (type_index != nullptr) *type_index = type->typeIndex;
  }
  UA_Variant_deleteMembers(&v);
  return answer;
}

int32_t opcua_srv_write_value(OpcuaServerChannel* server, const char* name, uint32_t type_index,
                              const void* value, uint32_t status) {
  if (os_event_test(&evnCompletion)) return -1;
  if (value == nullptr) return static_cast<int32_t>(UA_STATUSCODE_BADSTRUCTUREMISSING);
  if (server == nullptr || name == nullptr || type_index >= UA_TYPES_COUNT)
    return static_cast<int32_t>(UA_STATUSCODE_BADTYPEMISMATCH);
  OsMutexGuard lock(&server->lock);
  UA_Variant v{};
  UA_String text{};
  if (type_index == UA_TYPES_STRING) {
    const OpcuaText* t = static_cast<const OpcuaText*>(value);
    text.length = t->length;
    text.data = const_cast<UA_Byte*>(t->data);
    UA_Variant_setScalar(&v, &text, &UA_TYPES[UA_TYPES_STRING]);
  } else if (UA_TYPES[type_index].pointerFree && UA_TYPES[type_index].memSize <= 4) {
    // The element hands a 32-bit word: the node takes as many low bytes as its type has.
    UA_Variant_setScalar(&v, const_cast<void*>(value), &UA_TYPES[type_index]);
  } else {
    return static_cast<int32_t>(UA_STATUSCODE_BADTYPEMISMATCH);
  }
  return static_cast<int32_t>(opcua_srv_write_node(server->server, name, &v, status));
}

// ---- release ----

void opcua_srv_free(OpcuaServerChannel* server) {
  {
    OsMutexGuard lock(&mutex_opcua);
    const int32_t i = server_index(server);
    if (i < 0) return;
    (void)os_list_remove(g_servers, static_cast<uint32_t>(i));  // i was just found
  }
  std::vector<OpcuaNotice> left;
  {
    // From here on no socket callback reaches the record.
    std::lock_guard<std::mutex> lock(g_notice_lock);
    for (size_t i = 0; i < g_sinks.size(); ++i)
      if (g_sinks[i].server == server) {
        left.swap(g_sinks[i].notices);
        g_sinks.erase(g_sinks.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
  }
  // Connections accepted or closed since the last pass have no server to go to.
  for (size_t i = 0; i < left.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i; ++j) seen = seen || left[j].rec == left[i].rec;
    if (!seen) sock_close(left[i].rec);
  }
  {
    // A thread still before its start-up would otherwise set the run event
    // after this reset and serve on while the join waits for it.
    OsMutexGuard lock(&server->lock);
    server->stopping = 1;
    os_event_reset(&server->run);
  }
  if (server->thread != 0) os_thread_join(server->thread);
  server->thread = 0;
  if (server->listener != nullptr) sock_close(server->listener);
  {
    OsMutexGuard lock(&server->lock);
    UA_Server_delete(server->server);
    UA_ServerConfig_delete(server->config);
  }
  os_buf_free(&server->path);
  os_buf_free(&server->segment);
  os_event_destroy(&server->wake);
  os_event_destroy(&server->run);
  os_mutex_destroy(&server->lock);
  std::free(server);
}

void opcua_srv_free_all() {
  while (true) {
    OpcuaServerChannel* first = nullptr;
    {
      OsMutexGuard lock(&mutex_opcua);
      if (g_servers == nullptr || os_list_count(g_servers) == 0) break;
      first = static_cast<OpcuaServerChannel*>(os_list_get(g_servers, 0, nullptr));
    }
    opcua_srv_free(first);
  }
  OsMutexGuard lock(&mutex_opcua);
  os_list_destroy(&g_servers);
}
