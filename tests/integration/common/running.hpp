#pragma once
// Test set-up shared by the integration tests: an io_context that runs on its own threads
// for the length of a test, and the inode of a loopback listening socket (to tell whether a
// listener kept its socket).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

// Runs until Stop() (or destruction): work guard dropped, context stopped, threads joined.
// Objects that post to the context should call Stop() before they go.
class RunningContext {
 public:
  explicit RunningContext(int threads = 2) : io_(threads), guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RunningContext() { Stop(); }
  RunningContext(const RunningContext&) = delete;
  RunningContext& operator=(const RunningContext&) = delete;

  boost::asio::io_context& Io() { return io_; }
  boost::asio::io_context::executor_type Executor() { return io_.get_executor(); }
  void Stop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Inode of the socket listening on 127.0.0.1:port (0 when none), from /proc/net/tcp.
// The inodes of the loopback listening sockets on the port (several when shards share it).
inline std::vector<unsigned long> ListenInodes(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::vector<unsigned long> out;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, q, tr, rt, uid, timeout, inode;
    in >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> timeout >> inode;
    if (local == want && st == "0A") out.push_back(std::stoul(inode));
  }
  return out;
}

inline unsigned long ListenInode(uint16_t port) {
  auto all = ListenInodes(port);
  return all.empty() ? 0 : all.front();
}

}  // namespace korvel::testing
