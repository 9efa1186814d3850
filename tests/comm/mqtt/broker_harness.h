// A mosquitto broker on 127.0.0.1 for the MQTT tests: a plain and a TLS
// listener (certificates made by openssl in a temporary folder) and, when a
// user is given, a password listener, all on free ports. Every process it
// starts is stopped by its pid.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comm/socket/sock_harness.h"

namespace mqtttest {

using namespace std::chrono_literals;

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A child process with its stdout on a pipe, killed by its pid when it
// outlives its time.
struct Child {
  pid_t pid = -1;
  int out = -1;

  explicit Child(const std::vector<std::string>& argv, const std::string& err_log = "/dev/null") {
    // Built before the fork: the child of a threaded process may not allocate.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_RDONLY);
      const int err = open(err_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(devnull, 0);
      dup2(fds[1], 1);
      dup2(err >= 0 ? err : devnull, 2);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  // Everything it printed until it ended or the time ran out.
  std::string output(int ms) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const ssize_t n = read(out, buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    stop();
    return text;
  }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    if (out >= 0) close(out);
    out = -1;
  }
  ~Child() { stop(); }
};

struct Broker {
  std::string dir;
  std::string ca_pem;
  uint16_t plain = 0, tls = 0, auth = 0;  // auth only with a user
  Child* process = nullptr;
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
    if (!user.empty()) cmd += " && mosquitto_passwd -c -b passwd " + user + " " + password;
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) return;
    ca_pem = read_file(dir + "/ca.pem");
    std::vector<uint16_t> ports;
    auto fresh_port = [&] {
      uint16_t p;
      do p = socktest::free_port();
      while (std::find(ports.begin(), ports.end(), p) != ports.end());
      ports.push_back(p);
      return p;
    };
    plain = fresh_port();
    tls = fresh_port();
    if (!user.empty()) auth = fresh_port();
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "per_listener_settings true\npersistence false\nuser root\n"
         << "listener " << plain << " 127.0.0.1\nallow_anonymous true\n"
         << "listener " << tls << " 127.0.0.1\nallow_anonymous true\ncafile " << dir << "/ca.pem\ncertfile " << dir
         << "/srv.pem\nkeyfile " << dir << "/srv.key\n";
    if (auth != 0)
      conf << "listener " << auth << " 127.0.0.1\nallow_anonymous false\npassword_file " << dir << "/passwd\n";
    conf.close();
    process = new Child({"mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
    ok = process->pid > 0 && socktest::eventually(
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

}  // namespace mqtttest
