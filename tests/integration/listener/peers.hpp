#pragma once
// Real peers for listener tests: an nginx origin and a dnsmasq server on loopback, each in a
// temporary directory, stopped and removed by the destructor. Readiness is polled with a
// deadline (no fixed sleeps).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <random>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/ports.hpp"
#include "../common/spawn.hpp"

namespace korvel::testing {

// Polls until something accepts on the port. The deadline is generous because peers start slowly
// while the whole suite runs in parallel; a ready peer is seen within a few milliseconds.
inline bool WaitTCP(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  namespace net = boost::asio;
  net::io_context io;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    net::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    std::vector<char*> args;  // built before the fork: the child only makes async-signal-safe calls
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = SpawnQuiet(args.data());
  }
  ~Process() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  pid_t Pid() const { return pid_; }
  // True once the program has ended (it is then reaped).
  bool Exited() {
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
};

inline std::filesystem::path TempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// nginx serving /small (64 bytes) and /big (`bigBytes` bytes) on 127.0.0.1:Port.
class Nginx {
 public:
  explicit Nginx(size_t bigBytes = 1 << 20) : dir_(TempDir("korvel-nginx")) {
    Port = FreePort();
    {
      std::ofstream big(dir_ / "big", std::ios::binary);
      std::string chunk(1 << 16, 'x');
      for (size_t n = 0; n < bigBytes; n += chunk.size()) {
        big.write(chunk.data(), std::min(chunk.size(), bigBytes - n));
      }
      std::ofstream small(dir_ / "small", std::ios::binary);
      small << std::string(64, 's');
    }
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off; master_process off; worker_processes 1;\n"
         << "pid " << (dir_ / "nginx.pid").string() << ";\n"
         << "error_log " << (dir_ / "error.log").string() << ";\n"
         << "events { worker_connections 4096; }\n"
         << "http { access_log off; keepalive_requests 100000;\n"
         << "  client_body_temp_path " << dir_.string() << "/body;\n"
         << "  proxy_temp_path " << dir_.string() << "/proxy;\n"
         << "  fastcgi_temp_path " << dir_.string() << "/fcgi;\n"
         << "  uwsgi_temp_path " << dir_.string() << "/uwsgi;\n"
         << "  scgi_temp_path " << dir_.string() << "/scgi;\n"
         << "  server { listen 127.0.0.1:" << Port << "; root " << dir_.string() << ";\n"
         << "    location = /status { return 204; }\n"
         << "    location = /echo-host { default_type text/plain; return 200 $http_host; }\n"
         << "  }\n}\n";
    conf.close();
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/sbin/nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string(), "-e",
        (dir_ / "error.log").string()});
    Ready = WaitTCP(Port);
  }
  ~Nginx() {
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t Port = 0;
  bool Ready = false;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Process> proc_;
};

// dnsmasq answering test.korvel with 10.1.2.3 on 127.0.0.1:Port (UDP).
class Dnsmasq {
 public:
  Dnsmasq() {
    Port = FreePort(true);
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
        "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
        "--port=" + std::to_string(Port), "--pid-file=", "--address=/test.korvel/10.1.2.3",
        "--user=root"});
    Ready = WaitTCP(Port);  // dnsmasq also serves TCP on the same port
  }
  uint16_t Port = 0;
  bool Ready = false;

 private:
  std::unique_ptr<Process> proc_;
};

// Runs a command and returns its standard output; status in *rc.
inline std::string RunCmd(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace korvel::testing
