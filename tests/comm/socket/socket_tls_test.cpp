// TLS clients against `openssl s_server` on loopback, with certificates made
// for the run in a temporary directory.

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sock_harness.h"
#include "support/process.h"

namespace socktest {
namespace {

// A file that cannot be opened gives an empty string, which the certificate setup takes as
// failure.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Two CAs; the server certificate is signed by the first.
struct Certs {
  std::string dir;
  std::string ca_pem, other_ca_pem;
  bool ok = false;

  Certs() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/tarvend-tls-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    const std::string d = dir;
    // The steps are joined by && so that the first failure ends the chain, and the order matters:
    // the CA key and the request must exist before the server certificate is signed. The extension
    // file adds the loopback address as a subject alternative name.
    const std::string cmd =
        "cd " + d + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=tarvend-test-ca && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 "
        "-subj /CN=tarvend-other-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
        "-days 2 -extfile ext.cnf";
    // The parentheses make the redirection cover the whole chain; without them it would silence
    // only the last command.
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) return;
    ca_pem = read_file(d + "/ca.pem");
    other_ca_pem = read_file(d + "/other.pem");
    ok = !ca_pem.empty() && !other_ca_pem.empty();
  }
  ~Certs() {
    if (!dir.empty() && std::system(("rm -rf " + dir).c_str()) != 0) {
      // Left for the system's temp cleaning.
    }
  }
};

// The certificates are made on first use, shared by the tests of the process and removed when it
// ends, so the slow key generation runs once.
Certs& certs() {
  static Certs c;
  return c;
}

// `openssl s_server -rev` on 127.0.0.1, stopped by its pid.
struct TlsServer {
  pid_t pid = -1;
  uint16_t port = 0;

  bool start() {
    port = support::free_tcp_port();
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    const std::string cert = certs().dir + "/srv.pem";
    const std::string key = certs().dir + "/srv.key";
    pid = support::spawn({"openssl", "s_server", "-accept", accept, "-cert", cert, "-key", key, "-tls1_2", "-rev",
                          "-quiet"},
                         support::SpawnIo{.search_path = true});
    if (pid < 0) return false;
    // Ready once it accepts a plain connection.
    return eventually(
        [&] {
          int fd = tcp_connect(port);
          if (fd < 0) return false;
          close(fd);
          return true;
        },
        5s);
  }
  ~TlsServer() { support::stop_pid(pid); }
};

class TlsClientTest : public SocketServiceTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so the service is not started when there are no
    // certificates.
    if (!certs().ok) GTEST_SKIP() << "openssl could not make the test certificates";
    SocketServiceTest::SetUp();
  }

  SocketTls ctx_for(const std::string& pem) {
    SocketTls tls;
    // EXPECT is used because the fatal ASSERT forms work only in functions that return nothing.
    EXPECT_NE(sock_tls_client_ctx_mem(kTlsV12, reinterpret_cast<const uint8_t*>(pem.data()),
                                      static_cast<uint32_t>(pem.size()), &tls),
              nullptr);
    EXPECT_NE(tls.ctx, nullptr);
    return tls;
  }

  static int32_t state_of(SocketRecord* rec) {
    OsMutexGuard g(&mutexSocket);
    return rec->conn_state;
  }
};

TEST(TlsContextTest, OnlyCodesWithAMethodMakeAContext) {
  const std::string& pem = certs().ca_pem;
  if (pem.empty()) GTEST_SKIP() << "no test certificate";
  const auto* bytes = reinterpret_cast<const uint8_t*>(pem.data());
  const auto len = static_cast<uint32_t>(pem.size());
  struct Case {
    int code;
    bool method;
  };
  // TLS 1.0 and SSL 3 have a method only if the wolfSSL build allows them, so their expected
  // results follow the library's own macros.
  const Case cases[] = {
      {0, false},
      {kTlsV12, true},
      {kTlsV11, true},
#ifdef WOLFSSL_ALLOW_TLSV10
      {kTlsV10, true},
#else
      {kTlsV10, false},
#endif
#ifdef WOLFSSL_ALLOW_SSLV3
      {kSslV3, true},
#else
      {kSslV3, false},
#endif
      {5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SocketTls tls{};
    SocketTls* got = sock_tls_client_ctx_mem(c.code, bytes, len, &tls);
    EXPECT_EQ(got != nullptr, c.method);
    EXPECT_EQ(tls.ctx != nullptr, c.method);
    sock_tls_free(&tls, kSockClient);
  }
  SocketTls tls{};
  // A valid code without a certificate still returns the structure, but with no context in it. A
  // caller must look at ctx as well as the returned pointer; the junk certificate below behaves
  // the same way.
  EXPECT_EQ(sock_tls_client_ctx_mem(kTlsV12, nullptr, 0, &tls), &tls);
  EXPECT_EQ(tls.ctx, nullptr);
  const char junk[] = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(sock_tls_client_ctx_mem(kTlsV12, reinterpret_cast<const uint8_t*>(junk),
                                    sizeof(junk) - 1, &tls),
            &tls);
  EXPECT_EQ(tls.ctx, nullptr);
  EXPECT_EQ(sock_tls_client_ctx_mem(kTlsV12, bytes, len, nullptr), nullptr);
}

// A TLS 1.2 connection with the right CA carries data both ways, including a
// record larger than one read, whose rest waits inside the library.
TEST_F(TlsClientTest, ConnectsWithTheRightCaAndCarriesData) {
  const int before = count_open_fds();
  {
    TlsServer server;
    ASSERT_TRUE(server.start());
    Recorder r;
    SocketTls tls = ctx_for(certs().ca_pem);
    SocketRecord* c = open_client(&r, server.port, &tls);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(r.wait_for(kSockEvConnected, 1, 5s, c));

    std::string line(3000, 'a');
    line += "bcd";
    line += '\n';
    for (size_t off = 0; off < line.size();) {
      int32_t n = sock_send(c, line.data() + off, static_cast<uint32_t>(line.size() - off));
      ASSERT_GE(n, 0);
      off += static_cast<size_t>(n);
    }
    std::string got;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (got.size() < line.size() && std::chrono::steady_clock::now() < end) {
      char buf[4096];
      int32_t n = sock_recv_bytes(c, buf, sizeof(buf), 100);
      ASSERT_GE(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(got.size(), line.size());
    EXPECT_EQ(got.substr(0, 4), "dcba");
    EXPECT_EQ(got.back(), '\n');

    // The server goes away: writes end in -1, never in SIGPIPE.
    support::finish_pid(server.pid, 0);
    int32_t last = 0;
    for (int i = 0; i < 200 && last >= 0; ++i) {
      last = sock_send(c, "more\n", 5);
      if (last >= 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(last, -1);
    sock_close(c);
  }
  EXPECT_TRUE(eventually([&] { return count_open_fds() == before; }, 2s));
}

TEST_F(TlsClientTest, ServerCertificateFromAnotherCaIsRefused) {
  TlsServer server;
  ASSERT_TRUE(server.start());
  Recorder r;
  SocketTls tls = ctx_for(certs().other_ca_pem);
  SocketRecord* c = open_client(&r, server.port, &tls);
  ASSERT_NE(c, nullptr);
  // The handshake runs and fails; the client goes back to waiting for its next try.
  EXPECT_TRUE(eventually(
      [&] {
        OsMutexGuard g(&mutexSocket);
        // A client that has not tried yet could also look idle, so the serial above 0 is needed to
        // show that a handshake began. The missing thread and session show that it was cleaned up.
        return c->handshake_serial > 0 && c->conn_state == kConnIdle && !c->tls.thread &&
               !c->tls.session;
      },
      3s));
  EXPECT_EQ(r.count(kSockEvConnected), 0u);
  EXPECT_EQ(sock_send(c, "x", 1), -1);
}

// Both ends through the service: a listener with a server context hands its
// context to each adopted connection, which runs the server handshake.
TEST_F(TlsClientTest, AdoptedConnectionRunsTheServerHandshake) {
  WOLFSSL_CTX* srv = wolfSSL_CTX_new(wolfTLSv1_2_server_method());
  ASSERT_NE(srv, nullptr);
  ASSERT_EQ(wolfSSL_CTX_use_certificate_file(srv, (certs().dir + "/srv.pem").c_str(),
                                             WOLFSSL_FILETYPE_PEM),
            WOLFSSL_SUCCESS);
  ASSERT_EQ(wolfSSL_CTX_use_PrivateKey_file(srv, (certs().dir + "/srv.key").c_str(),
                                            WOLFSSL_FILETYPE_PEM),
            WOLFSSL_SUCCESS);
  SocketTls listen_tls{srv, nullptr, 0};
  std::atomic<SocketRecord*> conn{nullptr};
  Recorder rs;
  rs.hook = [&](SocketRecord*, SocketEventInfo* info) {
    if (info->event == kSockEvAccepted) {
      SocketTls shared{listen_tls.ctx, nullptr, 0};
      conn = sock_adopt(static_cast<SocketConfig*>(info->pointer), &shared,
                        static_cast<int32_t>(info->value));
    }
  };
  uint16_t port = support::free_tcp_port();
  SocketConfig cfg;
  sock_cfg_init(kSockFamilyIpv4, kSockListener, 1, port, "127.0.0.1", nullptr, 0,
                Recorder::callback, &rs, &cfg);
  ASSERT_NE(sock_open(&cfg, &listen_tls), nullptr);

  Recorder rc;
  SocketTls tls = ctx_for(certs().ca_pem);
  SocketRecord* c = open_client(&rc, port, &tls);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(rc.wait_for(kSockEvConnected, 1, 5s, c));
  ASSERT_TRUE(eventually(
      [&] {
        OsMutexGuard g(&mutexSocket);
        SocketRecord* a = conn.load();
        return a && a->tls.session && a->conn_state == kConnNone;
      },
      3s));
  EXPECT_EQ(sock_send(c, "ping", 4), 4);
  ASSERT_TRUE(rs.wait_for(kSockEvData, 1, 2s, conn));
  char buf[8] = {};
  EXPECT_EQ(sock_recv_bytes(conn, buf, sizeof(buf), 500), 4);
  EXPECT_STREQ(buf, "ping");
  EXPECT_EQ(sock_send(conn, "pong", 4), 4);
  ASSERT_TRUE(rc.wait_for(kSockEvData, 1, 2s, c));
  std::memset(buf, 0, sizeof(buf));
  EXPECT_EQ(sock_recv_bytes(c, buf, sizeof(buf), 500), 4);
  EXPECT_STREQ(buf, "pong");
}

// A peer that accepts TCP but never answers the handshake: after 5000 ms the
// attempt is abandoned and the next one follows; nothing of it stays open.
TEST_F(TlsClientTest, SilentServerHandshakeIsAbandonedAndRetried) {
  const int before = count_open_fds();
  {
    PeerListener silent;
    Recorder r;
    SocketTls tls = ctx_for(certs().ca_pem);
    SocketRecord* c = open_client(&r, silent.port, &tls);
    ASSERT_NE(c, nullptr);
    int first = silent.accept_within(2000);
    ASSERT_GE(first, 0);
    auto t0 = std::chrono::steady_clock::now();
    // The second connection needs the first attempt to run out, so the wait of 8000 ms leaves 3 s
    // beyond the 5000.
    int second = silent.accept_within(8000);
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_GE(second, 0);
    // t0 is taken after the accept, a little later than the client's own start, so 4500 ms is the
    // lower bound.
    EXPECT_GE(t1 - t0, 4500ms);
    EXPECT_EQ(r.count(kSockEvConnected), 0u);
    // The second handshake is probably still under way here, so closing must also end that
    // attempt; its descriptors get up to 3 s to go.
    sock_close(c);
    close(first);
    close(second);
  }
  EXPECT_TRUE(eventually([&] { return count_open_fds() == before; }, 3s))
      << count_open_fds() << " open, " << before << " before";
}

}  // namespace
}  // namespace socktest
