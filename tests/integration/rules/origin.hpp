#pragma once
// Origins for the rule-set and geo download tests: an nginx serving a directory (with ETag
// and 304, an access log of "<uri> <status> <If-None-Match>", and /fail/<name> answering 500
// while a file "<name>.fail" exists), and a server of our own that announces a body and
// closes the connection half-way through it.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../listener/peers.hpp"
#include "common/format.hpp"

namespace korvel::testing {

// Polls cond until it holds or the deadline passes.
template <typename F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class Origin {
 public:
  // also: more loopback addresses to listen on (same port).
  explicit Origin(std::vector<std::string> also = {}) : dir_(TempDir("korvel-geo-origin")) {
    std::filesystem::create_directories(dir_ / "www");
    Port = FreePort();
    std::ostringstream c;
    std::string d = dir_.string();
    c << "daemon off; master_process off; worker_processes 1;\n"
      << "pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  log_format t escape=none '$uri $status \"$http_if_none_match\"';\n"
      << "  access_log " << d << "/access.log t;\n"
      << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  server { listen 127.0.0.1:" << Port << ";";
    for (const auto& a : also) c << " listen " << a << ":" << Port << ";";
    c << " root " << d << "/www;\n"
      << "    location /fail/ { if (-f $request_filename.fail) { return 500; } }\n"
      << "  }\n}\n";
    std::ofstream(dir_ / "nginx.conf") << c.str();
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    Ready = WaitTCP(Port);
  }
  ~Origin() {
    Resume();
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Url(std::string_view path) const { return Sprintf("http://127.0.0.1:%d/%s", Port, path); }
  std::filesystem::path Www(std::string_view name) const { return dir_ / "www" / std::string(name); }
  void Put(std::string_view name, std::string_view bytes) const {
    std::filesystem::create_directories(Www(name).parent_path());
    // A new file each time (written beside and renamed), as a publisher would.
    auto tmp = Www(std::string(name) + ".new");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << bytes;
    // nginx's validators are the modification second and the size: a file replaced within the
    // second it was written, by one of the same size, would look unchanged (304). A publisher's
    // files are not replaced that fast; give the new one a later second.
    std::error_code ec;
    auto before = std::filesystem::last_write_time(Www(name), ec);
    if (!ec) {
      auto written = std::filesystem::last_write_time(tmp);
      if (written < before + std::chrono::seconds(2)) {
        std::filesystem::last_write_time(tmp, before + std::chrono::seconds(2));
      }
    }
    std::filesystem::rename(tmp, Www(name));
  }
  void Remove(std::string_view name) const {
    std::error_code ec;
    std::filesystem::remove(Www(name), ec);
  }
  // The access log lines for a path (as "<status> <If-None-Match>"). nginx writes a line after
  // the answer has gone out, so a client can be done before its request is logged: atLeast
  // waits (with a deadline) for that many lines.
  std::vector<std::string> Requests(std::string_view path, size_t atLeast = 0) const {
    std::vector<std::string> out;
    Eventually([&] {
      out = logged(path);
      return out.size() >= atLeast;
    });
    return out;
  }

  // Stops nginx (SIGSTOP): connections are still accepted by the kernel but nothing is
  // answered until Resume, so a client is held in its request for as long as a test needs.
  void Pause() {
    if (!paused_ && ::kill(proc_->Pid(), SIGSTOP) == 0) paused_ = true;
  }
  void Resume() {
    if (paused_ && ::kill(proc_->Pid(), SIGCONT) == 0) paused_ = false;
  }

  uint16_t Port = 0;
  bool Ready = false;

 private:
  std::vector<std::string> logged(std::string_view path) const {
    std::ifstream f(dir_ / "access.log");
    std::vector<std::string> out;
    std::string line;
    std::string want = "/" + std::string(path) + " ";
    while (std::getline(f, line)) {
      if (line.rfind(want, 0) == 0) out.push_back(line.substr(want.size()));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Process> proc_;
  bool paused_ = false;
};

// Answers every request with "200", a Content-Length of `announced` and only the first `sent`
// bytes of body, then closes.
class CutServer {
 public:
  CutServer(std::string body, size_t announced)
      : body_(std::move(body)), announced_(announced), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    Port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~CutServer() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
    thread_.join();
  }
  std::string Url(std::string_view path) const { return Sprintf("http://127.0.0.1:%d/%s", Port, path); }
  uint16_t Port = 0;

 private:
  void loop() {
    while (!stop_) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) continue;
      boost::asio::streambuf head;
      boost::asio::read_until(s, head, "\r\n\r\n", ec);
      std::string answer = Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", announced_);
      answer += body_;
      boost::asio::write(s, boost::asio::buffer(answer), ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }
  std::string body_;
  size_t announced_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvel::testing
