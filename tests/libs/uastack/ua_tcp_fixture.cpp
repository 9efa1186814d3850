/*
 * Runs the OPC UA stack over real loopback sockets and gathers the output of child processes.
 * ua_tcp_layer fills a table of callbacks that the stack calls: startup reaches layer_start, which
 * binds and notes the real port, and run_iterate reaches layer_listen, which accepts, reads and
 * passes messages to the server. Server and client connections share conn_open and its send and
 * receive, but close in different ways. A server goes through create, run and destroy in that
 * order; a child goes through start, optional marker waits and finish.
 */
#include "libs/uastack/ua_tcp_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "libs/uastack/ua_pipe_fixture.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

// Lives behind nl->handle from ua_tcp_layer to layer_delete. port holds the wanted port until
// layer_start replaces it with the bound one. conns lists the connections that have not yet been
// given up to UA_Server_removeConnection.
struct TcpLayer {
  int listen_fd = -1;
  UA_UInt16 port = 0;
  std::vector<UA_Connection *> conns;
};

UA_StatusCode get_buf(UA_Connection *, size_t n, UA_ByteString *b) { return UA_ByteString_allocBuffer(b, n); }
void release(UA_Connection *, UA_ByteString *b) { UA_ByteString_deleteMembers(b); }

// Takes over b and frees it on success and failure alike, so the caller must not touch it
// afterwards.
UA_StatusCode sock_send(UA_Connection *c, UA_ByteString *b) {
  size_t at = 0;
  while (c->state != UA_CONNECTION_CLOSED && at < b->length) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an error return; SIGPIPE would by default
    // end the whole test process.
    ssize_t n = ::send(c->sockfd, b->data + at, b->length - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    // The socket may be non-blocking, so a full send buffer is no failure: wait up to 100 ms for
    // room, then go on from byte at.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{c->sockfd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    break;
  }
  // A message sent in part leaves the peer in the middle of it, so nothing more may follow on this
  // stream and the connection counts as closed.
  bool ok = at == b->length;
  UA_ByteString_deleteMembers(b);
  if (!ok) c->state = UA_CONNECTION_CLOSED;
  return ok ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADCONNECTIONCLOSED;
}

// GOOD with an empty buffer means that nothing came in time or a signal broke in, so callers must
// look at the length as well as the status. A filled buffer belongs to the caller.
UA_StatusCode sock_recv(UA_Connection *c, UA_ByteString *out, UA_UInt32 timeout) {
  *out = UA_ByteString{0, nullptr};
  if (c->state == UA_CONNECTION_CLOSED) return UA_STATUSCODE_BADCONNECTIONCLOSED;
  pollfd p{c->sockfd, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(timeout));
  if (r == 0) return UA_STATUSCODE_GOOD;
  if (r < 0) return errno == EINTR ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADCONNECTIONCLOSED;
  if (UA_ByteString_allocBuffer(out, 65536) != UA_STATUSCODE_GOOD) return UA_STATUSCODE_BADOUTOFMEMORY;
  ssize_t n = ::recv(c->sockfd, out->data, out->length, 0);
  // Zero bytes means the peer ended its side in order. errno has a meaning only for a negative
  // result, hence the second test of n.
  if (n <= 0) {
    UA_ByteString_deleteMembers(out);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return UA_STATUSCODE_GOOD;
    c->state = UA_CONNECTION_CLOSED;
    return UA_STATUSCODE_BADCONNECTIONCLOSED;
  }
  out->length = static_cast<size_t>(n);
  return UA_STATUSCODE_GOOD;
}

// Only shuts the socket down. The descriptor stays open until conn_free, so its number cannot be
// given to a new socket while the server still holds this connection.
void sock_close(UA_Connection *c) {
  if (c->state == UA_CONNECTION_CLOSED) return;
  c->state = UA_CONNECTION_CLOSED;
  shutdown(c->sockfd, SHUT_RDWR);
}

// Counterpart of the new in layer_listen, installed there as the connection's free callback.
void conn_free(UA_Connection *c) {
  if (c->sockfd >= 0) close(c->sockfd);
  UA_Connection_deleteMembers(c);
  delete c;
}

// A TCP connection (no Nagle delay) over fd, opening, with this fixture's
// buffers, send and receive.
void conn_open(UA_Connection *c, int fd, const UA_ConnectionConfig &conf, void (*close_fn)(UA_Connection *)) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->state = UA_CONNECTION_OPENING;
  c->localConf = conf;
  c->remoteConf = conf;
  c->sockfd = fd;
  c->openingDate = UA_DateTime_nowMonotonic();
  c->getSendBuffer = get_buf;
  c->releaseSendBuffer = release;
  c->releaseRecvBuffer = release;
  c->send = sock_send;
  c->recv = sock_recv;
  // The free callback is left to the caller: layer_listen sets conn_free for records it made with
  // new, while a client's record is not this fixture's to delete.
  c->close = close_fn;
}

// With port 0 the kernel picks a free port; getsockname then reads it back, so that l->port and
// the discovery URL name the port really in use.
UA_StatusCode layer_start(UA_ServerNetworkLayer *nl, const UA_String *) {
  auto *l = static_cast<TcpLayer *>(nl->handle);
  l->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
  setsockopt(l->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(l->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l->listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l->listen_fd, 8) != 0)
    return UA_STATUSCODE_BADINTERNALERROR;
  socklen_t len = sizeof a;
  getsockname(l->listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
  l->port = ntohs(a.sin_port);
  char url[64];
  snprintf(url, sizeof url, "opc.tcp://127.0.0.1:%u/", l->port);
  UA_String_deleteMembers(&nl->discoveryUrl);
  nl->discoveryUrl = UA_String_fromChars(url);
  return UA_STATUSCODE_GOOD;
}

// One round without waiting: take in the queued connections, then read once from those held. The
// timeout argument is ignored; the pause between rounds is in ua_tcp_server_run.
UA_StatusCode layer_listen(UA_ServerNetworkLayer *nl, UA_Server *server, UA_UInt16) {
  auto *l = static_cast<TcpLayer *>(nl->handle);
  for (;;) {
    int fd = accept4(l->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    auto *c = new UA_Connection{};
    conn_open(c, fd, nl->localConnectionConfig, sock_close);
    c->free = conn_free;
    l->conns.push_back(c);
  }
  // i moves on only past a connection that stays. With A, B, C and B ended at i = 1, the erase
  // puts C at 1 and the next turn reads it.
  for (size_t i = 0; i < l->conns.size();) {
    UA_Connection *c = l->conns[i];
    UA_ByteString buf;
    UA_StatusCode rv = c->state == UA_CONNECTION_CLOSED ? UA_STATUSCODE_BADCONNECTIONCLOSED : sock_recv(c, &buf, 0);
    if (rv != UA_STATUSCODE_GOOD) {
      // Leaves the list first, so no pointer stays behind to a record the server may free. The
      // session comes next, as it is reached through c->channel and so must be found before the
      // connection is removed.
      l->conns.erase(l->conns.begin() + static_cast<std::ptrdiff_t>(i));
      // The session may be gone already.
      if (UA_SessionHeader *h = UA_SecureChannel_firstSession(c->channel))
        (void)UA_SessionManager_removeSession(UA_Server_getSessionManager(server), &h->authenticationToken);
      UA_Server_removeConnection(server, c);
      continue;
    }
    if (buf.length) UA_Server_processBinaryMessage(server, c, &buf);
    UA_ByteString_deleteMembers(&buf);
    ++i;
  }
  return UA_STATUSCODE_GOOD;
}

void layer_stop(UA_ServerNetworkLayer *nl, UA_Server *server) {
  auto *l = static_cast<TcpLayer *>(nl->handle);
  for (UA_Connection *c : l->conns) {
    sock_close(c);
    UA_Server_removeConnection(server, c);
  }
  l->conns.clear();
  if (l->listen_fd >= 0) close(l->listen_fd);
  l->listen_fd = -1;
}

// Needs layer_stop to have run: deleting the TcpLayer closes no socket and releases no connection.
void layer_delete(UA_ServerNetworkLayer *nl) {
  delete static_cast<TcpLayer *>(nl->handle);
  nl->handle = nullptr;
  UA_String_deleteMembers(&nl->discoveryUrl);
}

// Closes the descriptor here rather than just shutting it down, because no conn_free will follow
// for a client; -1 marks it as gone.
void client_close(UA_Connection *c) {
  if (c->state == UA_CONNECTION_CLOSED) return;
  c->state = UA_CONNECTION_CLOSED;
  close(c->sockfd);
  c->sockfd = -1;
}

}  // namespace

// Copies of the returned record share one TcpLayer through handle, so only one of them may be
// deleted.
UA_ServerNetworkLayer ua_tcp_layer(UA_UInt16 port) {
  UA_ServerNetworkLayer nl{};
  auto *l = new TcpLayer{};
  l->port = port;
  nl.handle = l;
  nl.localConnectionConfig = UA_ConnectionConfig_default;
  nl.start = layer_start;
  nl.listen = layer_listen;
  nl.stop = layer_stop;
  nl.deleteMembers = layer_delete;
  return nl;
}

UA_UInt16 ua_tcp_layer_port(const UA_ServerNetworkLayer *nl) { return static_cast<TcpLayer *>(nl->handle)->port; }

// On false, s may already hold a config and a server, which ua_tcp_server_destroy deletes.
bool ua_tcp_server_create(UaTcpServer *s, bool anonymous, const char *user, const char *password) {
  s->config = ua_test_config(UaLoginSpec{anonymous, user ? user : "", password ? password : ""});
  s->config->networkLayers = static_cast<UA_ServerNetworkLayer *>(UA_calloc(1, sizeof(UA_ServerNetworkLayer)));
  s->config->networkLayers[0] = ua_tcp_layer(0);
  s->config->networkLayersSize = 1;
  s->server = UA_Server_new(s->config);
  if (!s->server || UA_Server_run_startup(s->server) != UA_STATUSCODE_GOOD) return false;
  // Known only after startup: the layer was made with port 0 and layer_start put the bound port in
  // its place.
  s->port = ua_tcp_layer_port(&s->config->networkLayers[0]);
  return true;
}

// From here on the thread works on the server until ua_tcp_server_destroy joins it, so other
// threads must leave s->server alone.
void ua_tcp_server_run(UaTcpServer *s) {
  s->thread = std::thread([s] {
    while (!s->stop.load()) {
      UA_Server_run_iterate(s->server, false);
      usleep(2000);
    }
  });
}

// The order matters: the thread must be joined before the shutdown touches the server, and the
// config goes last because the server uses its network layers. stop stays true, so the same record
// cannot simply be run again.
void ua_tcp_server_destroy(UaTcpServer *s) {
  s->stop = true;
  if (s->thread.joinable()) s->thread.join();
  if (s->server) {
    EXPECT_EQ(UA_Server_run_shutdown(s->server), UA_STATUSCODE_GOOD);
    UA_Server_delete(s->server);
  }
  UA_ServerConfig_delete(s->config);
  s->server = nullptr;
  s->config = nullptr;
}

// True means only that TCP is connected; the connection is still in the opening state, with no OPC
// UA exchange done. The descriptor now belongs to the connection.
bool ua_tcp_client_attach(UA_Client *client, UA_UInt16 port) {
  const int fd = support::tcp_connect(port);
  if (fd < 0) return false;
  conn_open(UA_Client_getConnection(client), fd, UA_Client_getConfig(client)->localConnectionConfig, client_close);
  return true;
}

// Expects a fresh record: out is not cleared, so text from an earlier child could satisfy a
// marker.
bool ua_child_start(UaChild *c, const std::vector<std::string> &argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  const pid_t pid = support::spawn(argv, support::SpawnIo{.out = p[1], .err = 2, .search_path = true});
  // The parent must not keep a write end, or the read end would not report end of file once the
  // child is gone.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return false;
  }
  c->pid = pid;
  c->status = -1;
  c->signal = 0;
  c->out_fd = p[0];
  // child_read reads until nothing is left; on a blocking pipe that loop would hang as soon as a
  // living child fell silent.
  fcntl(c->out_fd, F_SETFL, O_NONBLOCK);
  return true;
}

// Waits up to wait_ms for the first bytes, then takes all there are. Silence and end of file look
// the same to callers, which learn of the exit from waitpid.
static void child_read(UaChild *c, int wait_ms) {
  pollfd p{c->out_fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(c->out_fd, buf, sizeof buf)) > 0) c->out.append(buf, static_cast<size_t>(n));
}

bool ua_child_wait_for(UaChild *c, const std::string &marker, int timeout_ms) {
  UA_DateTime end = UA_DateTime_nowMonotonic() + timeout_ms * UA_DATETIME_MSEC;
  // Searches all the output so far, so a marker split over two reads is still found.
  while (c->out.find(marker) == std::string::npos) {
    if (UA_DateTime_nowMonotonic() > end) return false;
    child_read(c, 50);
    int st;
    if (waitpid(c->pid, &st, WNOHANG) == c->pid) {
      // Kept for the finish: a child that exits right after its marker is not a failure.
      c->status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      c->signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      // The child may have written between the last read and its exit; those bytes are still in
      // the pipe.
      child_read(c, 0);
      // A reaped pid can be given to another process, so ua_child_finish must neither wait for it
      // nor kill it.
      c->pid = -1;
      return c->out.find(marker) != std::string::npos;
    }
  }
  return true;
}

int ua_child_finish(UaChild *c, int timeout_ms) {
  int status = c->status;
  if (c->pid > 0) {
    status = -1;
    UA_DateTime end = UA_DateTime_nowMonotonic() + timeout_ms * UA_DATETIME_MSEC;
    for (;;) {
      // Reading while waiting keeps the pipe from filling up; a child blocked on a full pipe would
      // not reach its exit.
      child_read(c, 20);
      int st;
      if (waitpid(c->pid, &st, WNOHANG) == c->pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        c->signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        break;
      }
      if (UA_DateTime_nowMonotonic() > end) {
        // SIGKILL cannot be caught, so the blocking waitpid after it may be relied on to reap the
        // child. status keeps its -1.
        kill(c->pid, SIGKILL);
        waitpid(c->pid, &st, 0);
        c->signal = SIGKILL;
        break;
      }
    }
    c->pid = -1;
  }
  if (c->out_fd >= 0) {
    child_read(c, 0);
    close(c->out_fd);
    c->out_fd = -1;
  }
  return status;
}
