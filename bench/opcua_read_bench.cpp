// OPC UA server against a node-opcua 2.182.2 server holding the same
// variables, measured in the same run with one client (our stack's, on a
// plain socket) that is not the bottleneck:
//   - Reads of 100 nodes per second, in alternating rounds, and the ratio;
//   - a subscription of 100 items whose values all change every 100 ms:
//     the changes delivered out of those made;
//   - resident memory with 1,000 variables (this process, and the peer).
// The peer is found in tests/e2e/opcua (npm ci there); without it only our
// figures are printed. Run alone: other loads on the machine move both
// figures, the ratio much less.
//
// usage: opcua_read_bench [seconds per round, default 2]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/opcua/opcua.h"
#include "comm/socket/socket.h"
#include "libs/uastack/uastack.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReadNodes = 100;
constexpr int kMemoryNodes = 1000;
constexpr int kRounds = 3;
// The write period and the publishing interval of subscribe_for; half of it is the sampling
// interval, so changing it moves all three together.
constexpr int kChangeMs = 100;

fs::path peer_dir() { return fs::path(TARVEND_SOURCE_DIR) / "tests" / "e2e" / "opcua"; }

// kB resident of a process ("self" or a pid), from /proc.
long rss_kb(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// ---- a plain blocking socket as the client's connection ----

UA_StatusCode tcp_get_buf(UA_Connection*, size_t n, UA_ByteString* b) { return UA_ByteString_allocBuffer(b, n); }
// Serves as the release hook for both directions, since tcp_get_buf and tcp_recv both allocate
// with UA_ByteString_allocBuffer.
void tcp_release(UA_Connection*, UA_ByteString* b) { UA_ByteString_deleteMembers(b); }

// Takes ownership of b: the buffer is freed on success and on failure alike, so the caller must
// not touch it after the call.
UA_StatusCode tcp_send(UA_Connection* c, UA_ByteString* b) {
  size_t at = 0;
  while (at < b->length) {
    // send may accept only part of a large message, so the loop goes on from the first unsent
    // byte: of 8000 bytes with 5000 taken, the next call offers 3000 from offset 5000.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(c->sockfd, b->data + at, b->length - at, MSG_NOSIGNAL);
    if (n <= 0) {
      UA_ByteString_deleteMembers(b);
      return UA_STATUSCODE_BADCONNECTIONCLOSED;
    }
    at += static_cast<size_t>(n);
  }
  UA_ByteString_deleteMembers(b);
  return UA_STATUSCODE_GOOD;
}

// Waits up to timeout milliseconds for data and hands over whatever one recv yields, which may be
// part of a message or several. On GOOD with data the caller owns out and gives it back through
// tcp_release.
UA_StatusCode tcp_recv(UA_Connection* c, UA_ByteString* out, UA_UInt32 timeout) {
  *out = UA_STRING_NULL;
  pollfd p{c->sockfd, POLLIN, 0};
  const int r = poll(&p, 1, static_cast<int>(timeout));
  // A timeout is no error: the result is GOOD with out still empty, which keeps the connection
  // open.
  if (r == 0) return UA_STATUSCODE_GOOD;
  if (r < 0) return UA_STATUSCODE_BADCONNECTIONCLOSED;
  if (UA_ByteString_allocBuffer(out, 65535) != UA_STATUSCODE_GOOD) return UA_STATUSCODE_BADOUTOFMEMORY;
  const ssize_t n = ::recv(c->sockfd, out->data, out->length, 0);
  // 0 means that the peer closed its side, so it is treated like a failed recv; the buffer is
  // freed here because the caller gets an error.
  if (n <= 0) {
    UA_ByteString_deleteMembers(out);
    return UA_STATUSCODE_BADCONNECTIONCLOSED;
  }
  // Shortens the length to the bytes received; the allocation stays at 65535 bytes and is still
  // freed through data.
  out->length = static_cast<size_t>(n);
  return UA_STATUSCODE_GOOD;
}

void tcp_close(UA_Connection* c) {
  // The state guards the descriptor: a second close would otherwise hit a number that the process
  // may have reused for another socket or file.
  if (c->state == UA_CONNECTION_CLOSED) return;
  c->state = UA_CONNECTION_CLOSED;
  ::close(c->sockfd);
}

// Makes the TCP connection first, then gives the stack's client that socket together with the tcp_
// functions above. Answers nullptr when the port does not accept or the OPC UA connect fails;
// otherwise the caller frees the client with UA_Client_delete.
UA_Client* connect_client(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return nullptr;
  }
  // Without TCP_NODELAY, Nagle's algorithm could hold back small segments and the figures would
  // show that delay instead of the server's speed.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  UA_ClientConfig cfg = UA_ClientConfig_default;
  cfg.logger = nullptr;
  UA_Client* client = UA_Client_new(cfg);
  UA_Connection* c = UA_Client_getConnection(client);
  // The connection must be filled in completely before UA_Client_connect, which does its exchange
  // through these hooks.
  c->state = UA_CONNECTION_OPENING;
  c->sockfd = fd;
  c->localConf = cfg.localConnectionConfig;
  c->remoteConf = cfg.localConnectionConfig;
  c->getSendBuffer = tcp_get_buf;
  c->releaseSendBuffer = tcp_release;
  c->send = tcp_send;
  c->recv = tcp_recv;
  c->releaseRecvBuffer = tcp_release;
  c->close = tcp_close;
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
  if (UA_Client_connect(client, url.c_str()) != UA_STATUSCODE_GOOD) {
    UA_Client_delete(client);
    return nullptr;
  }
  return client;
}

// Gives the names our server registers and ReadSet asks for, "v0" up to "v99" for 100 nodes; one
// ReadSet is used against both servers, so both have to offer the same names.
std::string node_name(int i) { return "v" + std::to_string(i); }

// ---- the peer ----

struct Peer {
  pid_t pid = -1;
  int out = -1;
  uint16_t port = 0;

  // Starts the peer and blocks until it prints READY, for about 60 s at most. False means that
  // there is no peer to measure: the package is not installed, the process did not start, or READY
  // never came.
  bool start(int count, const fs::path& pki) {
    if (!fs::exists(peer_dir() / "node_modules" / "node-opcua")) return false;
    port = support::free_tcp_port();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid = support::spawn({"/usr/bin/node", (peer_dir() / "bench_server.js").string(), std::to_string(port),
                          pki.string(), std::to_string(count)},
                         support::SpawnIo{.out = fds[1], .err = 2});
    // The parent gives up its copy of the write end, so that read reports end of file once the
    // child has exited, and the loop below ends early instead of waiting for the deadline.
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return false;
    }
    out = fds[0];
    std::string text;
    const auto end = Clock::now() + std::chrono::seconds(60);
    // The output is collected in text because a pipe may split the word, say "REA" and then "DY".
    // The poll wakes at least once a second so that the deadline is checked even when the peer
    // stays silent.
    while (text.find("READY") == std::string::npos && Clock::now() < end) {
      pollfd pf{out, POLLIN, 0};
      if (poll(&pf, 1, 1000) <= 0) continue;
      char buf[512];
      const ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text.find("READY") != std::string::npos;
  }
  void stop() {
    support::stop_pid(pid, 1000);
    if (out >= 0) close(out);
    // Marks the pipe as closed, so a repeated stop does not close a descriptor number that is in
    // use elsewhere.
    out = -1;
  }
};

// ---- our server ----

OpcuaServerChannel* start_ours(int count, uint16_t* port) {
  *port = support::free_tcp_port();
  OpcuaServerChannel* s = opcua_srv_create(*port, 0, 1, nullptr, nullptr);
  if (s == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    const int32_t v = i;
    const std::string name = node_name(i);
    // The names are copied into the node store.
    if (opcua_srv_add_elem_variable(s, name.c_str(), "", name.c_str(), "", UA_TYPES_INT32, 3, &v, 0) != 0) {
      opcua_srv_free(s);
      return nullptr;
    }
  }
  opcua_srv_start(s);
  // Up to 200 checks 10 ms apart, about 2 s. The inner block drops the lock before the sleep, so
  // the server is not held up by the waiting. When the time runs out the server is returned all
  // the same, and connect_client shows whether it answers.
  for (int i = 0; i < 200; ++i) {
    {
      OsMutexGuard lock(&s->lock);
      if (s->listener != nullptr) return s;
    }
    usleep(10000);
  }
  return s;
}

// ---- the measurements ----

struct ReadSet {
  std::vector<std::string> names;
  std::vector<UA_ReadValueId> ids;
  // Both vectors get their full size before the loop. The node ids point into the strings of names
  // without copying them, and short names lie inside the string objects themselves, so names must
  // not be resized or moved while ids is in use. Pass the set by reference.
  explicit ReadSet(int n) : names(static_cast<size_t>(n)), ids(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      names[static_cast<size_t>(i)] = node_name(i);
      ids[static_cast<size_t>(i)].nodeId = UA_NODEID_STRING(1, const_cast<char*>(names[static_cast<size_t>(i)].c_str()));
      ids[static_cast<size_t>(i)].attributeId = UA_ATTRIBUTEID_VALUE;
    }
  }
};

// Reads of all the set's nodes for the given time; the count of good ones.
long read_for(UA_Client* client, ReadSet& set, double seconds) {
  // The request borrows the array of the set, so it is never freed here; only the responses are.
  UA_ReadRequest req{};
  req.nodesToRead = set.ids.data();
  req.nodesToReadSize = set.ids.size();
  req.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
  long n = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    UA_ReadResponse resp = UA_Client_Service_read(client, req);
    // Evaluated before the response is freed. The result count must match the request, and the
    // first result stands for the rest in having a value.
    const bool ok = resp.responseHeader.serviceResult == UA_STATUSCODE_GOOD && resp.resultsSize == set.ids.size() &&
                    resp.results[0].hasValue;
    UA_ReadResponse_deleteMembers(&resp);
    // A failed read ends the run with a negative number that still tells the count: -1 after no
    // good read, -42 after 41. The extra 1 keeps a failure on the first read apart from 0.
    if (!ok) return -n - 1;
    ++n;
  }
  return n;
}

// Notifications per monitored item, indexed as in the ReadSet; subscribe_for resets it at its
// start.
std::vector<long> g_notes;

void on_change(UA_Client*, UA_UInt32, void*, UA_UInt32, void* ctx, UA_DataValue*) {
  // The context is no pointer but the item's index, cast by subscribe_for when it creates the
  // item.
  ++g_notes[reinterpret_cast<uintptr_t>(ctx)];
}

// 100 items of one subscription; every 100 ms one Write changes them all.
// Answers the changes delivered (the first notification of each item is
// its initial value, not a change) and sets *made.
long subscribe_for(UA_Client* client, ReadSet& set, double seconds, long* made) {
  const size_t n = set.ids.size();
  g_notes.assign(n, 0);
  UA_CreateSubscriptionRequest sreq = UA_CreateSubscriptionRequest_default();
  sreq.requestedPublishingInterval = kChangeMs;
  UA_CreateSubscriptionResponse sresp = UA_Client_Subscriptions_create(client, sreq, nullptr, nullptr, nullptr);
  const UA_UInt32 sub = sresp.subscriptionId;
  const bool sub_ok = sresp.responseHeader.serviceResult == UA_STATUSCODE_GOOD;
  UA_CreateSubscriptionResponse_deleteMembers(&sresp);
  if (!sub_ok) return -1;
  for (size_t i = 0; i < n; ++i) {
    UA_MonitoredItemCreateRequest mreq = UA_MonitoredItemCreateRequest_default(set.ids[i].nodeId);
    // Sampling at twice the rate of change, every 50 ms, lets each value be seen before the next
    // write replaces it. The queue of 10 holds about a second of changes if a publish comes late.
    mreq.requestedParameters.samplingInterval = kChangeMs / 2;
    mreq.requestedParameters.queueSize = 10;
    UA_MonitoredItemCreateResult r = UA_Client_MonitoredItems_createDataChange(
        client, sub, UA_TIMESTAMPSTORETURN_BOTH, mreq, reinterpret_cast<void*>(i), on_change, nullptr);
    const bool ok = r.statusCode == UA_STATUSCODE_GOOD;
    UA_MonitoredItemCreateResult_deleteMembers(&r);
    if (!ok) return -1;
  }
  // The initial values.
  const auto settle = Clock::now() + std::chrono::milliseconds(500);
  // Notifications are taken in while the client runs, so waiting means calling UA_Client_runAsync,
  // not sleeping.
  while (Clock::now() < settle)
    if (UA_Client_runAsync(client, 10) != UA_STATUSCODE_GOOD) return -1;
  // The count at this point is the baseline that the sum at the end subtracts.
  std::vector<long> initial = g_notes;

  std::vector<UA_WriteValue> wv(n);
  std::vector<UA_Int32> values(n);
  UA_WriteRequest wreq{};
  wreq.nodesToWrite = wv.data();
  wreq.nodesToWriteSize = n;
  *made = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto next = Clock::now();
  for (int round = 1; Clock::now() < end; ++round) {
    for (size_t i = 0; i < n; ++i) {
      // Differs from the previous value in every round, as a data change needs: item 7 gets
      // 1001007 in round 1 and 1002007 in round 2. The offset of a million keeps round 1 apart
      // from the start values, which are the indexes in our server.
      values[i] = 1000000 + round * 1000 + static_cast<int>(i);
      wv[i] = UA_WriteValue{};
      wv[i].nodeId = set.ids[i].nodeId;
      wv[i].attributeId = UA_ATTRIBUTEID_VALUE;
      UA_Variant_setScalar(&wv[i].value.value, &values[i], &UA_TYPES[UA_TYPES_INT32]);
      // The variant points at values[i], which this function owns; NODELETE marks the data as
      // borrowed, so the stack does not free it.
      wv[i].value.value.storageType = UA_VARIANT_DATA_NODELETE;
      wv[i].value.hasValue = true;
    }
    UA_WriteResponse wresp = UA_Client_Service_write(client, wreq);
    const bool ok = wresp.responseHeader.serviceResult == UA_STATUSCODE_GOOD;
    UA_WriteResponse_deleteMembers(&wresp);
    if (!ok) return -1;
    *made += static_cast<long>(n);
    // Steps from the planned time, not from now, so the time a write takes does not add up: after
    // a write of 15 ms about 85 ms remain. Over 4 s this makes at most 40 rounds, or 4000 changes.
    next += std::chrono::milliseconds(kChangeMs);
    while (Clock::now() < next)
      if (UA_Client_runAsync(client, 5) != UA_STATUSCODE_GOOD) return -1;
  }
  // What is still on its way.
  const auto drain = Clock::now() + std::chrono::milliseconds(600);
  while (Clock::now() < drain)
    if (UA_Client_runAsync(client, 10) != UA_STATUSCODE_GOOD) return -1;
  long got = 0;
  for (size_t i = 0; i < n; ++i) got += g_notes[i] - initial[i];
  (void)UA_Client_Subscriptions_deleteSingle(client, sub);  // counted already; it goes with the session too
  return got;
}

void print_ratio(const char* what, double ours, double peer, const char* unit) {
  // A peer rate of 0 stands for "not run", which also keeps the division away from zero.
  if (peer > 0)
    std::printf("%-34s ours %10.1f %s   node-opcua %10.1f %s   ratio %.2fx\n", what, ours, unit, peer, unit,
                ours / peer);
  else
    std::printf("%-34s ours %10.1f %s   node-opcua (not run)\n", what, ours, unit);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  // A write to a connection the other end has closed then fails with an error instead of ending
  // the benchmark.
  signal(SIGPIPE, SIG_IGN);
  os_event_reset(&evnCompletion);
  sock_init();
  if (sock_start(os_prio_high(), 32, 64, 0, 0) != 1) {
    std::printf("socket service did not start\n");
    return 1;
  }
  opcua_srv_list_new();
  const fs::path pki = fs::temp_directory_path() / ("tarvend-opcua-bench-" + std::to_string(getpid()));
  fs::create_directories(pki);

  // ---- Read of 100 nodes ----
  uint16_t our_port = 0;
  OpcuaServerChannel* ours = start_ours(kReadNodes, &our_port);
  Peer peer;
  const bool have_peer = peer.start(kReadNodes, pki);
  UA_Client* our_client = ours != nullptr ? connect_client(our_port) : nullptr;
  UA_Client* peer_client = have_peer ? connect_client(peer.port) : nullptr;
  if (our_client == nullptr) {
    std::printf("our server did not answer\n");
    return 1;
  }
  ReadSet set(kReadNodes);
  // These first results are dropped, so connection set-up and cold caches do not count in the
  // rounds.
  read_for(our_client, set, 0.3);  // warm both up
  if (peer_client) read_for(peer_client, set, 0.3);
  long our_reads = 0, peer_reads = 0;
  double our_time = 0, peer_time = 0;
  // The two sides take turns within each round, so a slow spell of the machine falls on both and
  // largely cancels out in the ratio.
  for (int r = 0; r < kRounds; ++r) {
    our_reads += read_for(our_client, set, seconds);
    our_time += seconds;
    if (peer_client) {
      peer_reads += read_for(peer_client, set, seconds);
      peer_time += seconds;
    }
  }
  std::printf("OPC UA benchmark: one client, 127.0.0.1, %d rounds of %.1f s each, alternating\n", kRounds, seconds);
  print_ratio("Read of 100 nodes", our_reads / our_time, peer_time > 0 ? peer_reads / peer_time : 0, "reads/s");

  // ---- subscriptions of 100 items ----
  long our_made = 0, peer_made = 0;
  const long our_got = subscribe_for(our_client, set, seconds * 2, &our_made);
  long peer_got = 0;
  if (peer_client) peer_got = subscribe_for(peer_client, set, seconds * 2, &peer_made);
  std::printf("%-34s ours %ld of %ld changes (%.1f%%)", "Subscription, 100 items @100 ms", our_got, our_made,
              our_made > 0 ? 100.0 * our_got / our_made : 0.0);
  if (peer_client)
    std::printf("   node-opcua %ld of %ld (%.1f%%)", peer_got, peer_made,
                peer_made > 0 ? 100.0 * peer_got / peer_made : 0.0);
  std::printf("\n");

  // Everything from the first part is released before the baseline for the memory figure is read.
  UA_Client_delete(our_client);
  if (peer_client) UA_Client_delete(peer_client);
  opcua_srv_free(ours);
  peer.stop();

  // ---- memory with 1,000 variables ----
  const long before = rss_kb("self");
  OpcuaServerChannel* big = start_ours(kMemoryNodes, &our_port);
  UA_Client* big_client = big != nullptr ? connect_client(our_port) : nullptr;
  ReadSet all(kMemoryNodes);
  // One request covers all 1,000 variables, so the figure includes what serving them takes, not
  // just creating them.
  if (big_client) read_for(big_client, all, 0.5);
  // Read while the server and its client still exist; after minus before is what they added to
  // this process.
  const long after = rss_kb("self");
  long peer_rss = -1;
  Peer big_peer;
  if (big_peer.start(kMemoryNodes, pki)) {
    if (UA_Client* c = connect_client(big_peer.port)) {
      read_for(c, all, 0.5);
      UA_Client_delete(c);
    }
    // Has to come before stop, since /proc has no entry to read once the peer is gone.
    peer_rss = rss_kb(std::to_string(big_peer.pid));
    big_peer.stop();
  }
  std::printf("%-34s ours %.2f MB resident (process), %.2f MB for the server and its client",
              "Memory, 1,000 variables", after / 1024.0, (after - before) / 1024.0);
  if (peer_rss > 0) std::printf("   node-opcua %.2f MB resident", peer_rss / 1024.0);
  std::printf("\n");
  if (big_client) UA_Client_delete(big_client);
  opcua_srv_free(big);
  fs::remove_all(pki);
  os_event_set(&evnCompletion);
  (void)sock_stop();  // refuses only while evnCompletion is clear
  return 0;
}
