// A mosquitto broker on 127.0.0.1 for the MQTT tests: a plain and a TLS
// listener (certificates made by openssl in a temporary folder) and, when a
// user is given, a password listener, all on free ports. Every process it
// starts is stopped by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comm/socket/sock_harness.h"
#include "support/process.h"

namespace mqtttest {

using namespace std::chrono_literals;

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A child found on PATH with its stdout on a pipe and its stderr appended
// to err_log, started as it is made.
struct Child : support::Child {
  explicit Child(const std::vector<std::string>& argv, const std::string& err_log = "/dev/null") {
    (void)start(argv, true, err_log);
  }
};

struct Broker {
  std::string dir;
  std::string ca_pem;
  uint16_t plain = 0, tls = 0, auth = 0;  // auth only with a user
  // TLS listeners whose certificates (all from the same CA) name the server
  // otherwise: SAN DNS:localhost; SAN DNS:broker.invalid with CN localhost;
  // no SAN and CN localhost.
  uint16_t tls_dns = 0, tls_other = 0, tls_cn = 0;
  // Owned: start() allocates it, and stop() deletes it, which ends the broker through the Child
  // destructor.
  Child* process = nullptr;
  // Stays false on every early return of start(), so the fixtures can skip their tests when a tool
  // is absent.
  bool ok = false;

  void start(const std::string& ca_name, const std::string& user = "", const std::string& password = "") {
    char tmpl[] = "/tmp/tarvend-mqtt-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string cmd =
        "cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=" +
        ca_name +
        " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
        " -extfile ext.cnf";
    // name, subject, SAN line or none
    const char* extra[][3] = {{"dns", "/CN=tls-dns", "subjectAltName=DNS:localhost"},
                              {"other", "/CN=localhost", "subjectAltName=DNS:broker.invalid"},
                              {"cn", "/CN=localhost", nullptr}};
    for (const auto& e : extra) {
      const std::string n = e[0];
      cmd += " && openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n + ".csr -subj " + e[1] +
             " && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " + n +
             ".pem -days 2";
      if (e[2]) {
        std::ofstream(dir + "/" + n + ".cnf") << e[2] << "\n";
        cmd += " -extfile " + n + ".cnf";
      }
    }
    if (!user.empty()) cmd += " && mosquitto_passwd -c -b passwd " + user + " " + password;
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) return;
    ca_pem = read_file(dir + "/ca.pem");
    std::vector<uint16_t> ports;
    auto fresh_port = [&] {
      uint16_t p;
      do p = support::free_tcp_port();
      while (std::find(ports.begin(), ports.end(), p) != ports.end());
      ports.push_back(p);
      return p;
    };
    plain = fresh_port();
    tls = fresh_port();
    tls_dns = fresh_port();
    tls_other = fresh_port();
    tls_cn = fresh_port();
    if (!user.empty()) auth = fresh_port();
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "per_listener_settings true\npersistence false\nuser root\n"
         << "listener " << plain << " 127.0.0.1\nallow_anonymous true\n"
         << "listener " << tls << " 127.0.0.1\nallow_anonymous true\ncafile " << dir << "/ca.pem\ncertfile " << dir
         << "/srv.pem\nkeyfile " << dir << "/srv.key\n";
    for (auto [port, name] : {std::pair{tls_dns, "dns"}, std::pair{tls_other, "other"}, std::pair{tls_cn, "cn"}})
      conf << "listener " << port << " 127.0.0.1\nallow_anonymous true\ncafile " << dir << "/ca.pem\ncertfile "
           << dir << "/" << name << ".pem\nkeyfile " << dir << "/" << name << ".key\n";
    if (auth != 0)
      conf << "listener " << auth << " 127.0.0.1\nallow_anonymous false\npassword_file " << dir << "/passwd\n";
    conf.close();
    process = new Child({"mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
    ok = process->pid() > 0 && socktest::eventually(
                                 [&] {
                                   for (uint16_t p : ports) {
                                     const int fd = socktest::tcp_connect(p);
                                     if (fd < 0) return false;
                                     close(fd);
                                   }
                                   return true;
                                 },
                                 5s);
  }
  void stop() {
    delete process;
    process = nullptr;
    if (!dir.empty() && std::system(("rm -rf " + dir).c_str()) != 0) {
      // Left for the system's temp cleaning.
    }
  }
};

// A scripted broker on 127.0.0.1: a thread accepts connections one after
// another and runs the script on each, then closes it. Scripts bound their
// own waits; the thread stops with the object.
struct FakeBroker {
  using Script = std::function<void(int fd, int n)>;  // n counts connections from 0
  socktest::PeerListener listener;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::thread thread;

  explicit FakeBroker(Script script) {
    thread = std::thread([this, script] {
      while (!stopping.load()) {
        const int fd = listener.accept_within(100);
        if (fd < 0) continue;
        script(fd, accepted.fetch_add(1));
        close(fd);
      }
    });
  }
  ~FakeBroker() {
    stopping = true;
    thread.join();
  }
  uint16_t port() const { return listener.port; }
};

using Bytes = std::vector<uint8_t>;

// Up to n bytes within ms; fewer when the peer closed or the time ran out.
inline Bytes read_bytes(int fd, size_t n, int ms) {
  Bytes out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    uint8_t buf[4096];
    const ssize_t got = recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// One whole MQTT packet within ms, empty when none came.
inline Bytes read_packet(int fd, int ms) {
  Bytes p = read_bytes(fd, 1, ms);
  if (p.empty()) return p;
  uint32_t rem = 0, mul = 1;
  for (int i = 0; i < 4; ++i) {
    const Bytes b = read_bytes(fd, 1, ms);
    if (b.empty()) return {};
    p.push_back(b[0]);
    rem += (b[0] & 127u) * mul;
    mul *= 128;
    if ((b[0] & 128) == 0) break;
  }
  const Bytes body = read_bytes(fd, rem, ms);
  if (body.size() != rem) return {};
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

inline void send_bytes(int fd, const Bytes& b) {
  size_t at = 0;
  while (at < b.size()) {
    const ssize_t n = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Whether the client closed the connection within ms (bytes it sends
// meanwhile are read and dropped).
inline bool closed_within(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    uint8_t buf[256];
    if (recv(fd, buf, sizeof(buf), 0) <= 0) return true;
  }
}

}  // namespace mqtttest
