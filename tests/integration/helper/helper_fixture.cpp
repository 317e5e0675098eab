/*
 * Runs a helper executable as a child process and gives integration tests the means to drive and
 * observe it. The constructor copies the binary into a fresh directory, forks, and learns the port
 * by polling the child's redirected output, so requests make sense only once Started() holds.
 * Requests then go through Http, one connection each, while Endpoint and Call handle the
 * line-based side. The directory, the child and the namespaces belong to objects whose destructors
 * release them.
 */
#include "helper_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvel::helper::test {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a signed char above 0x7f would give, hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// done() runs repeatedly, so it must tolerate being called again. The check after the loop catches
// a condition that became true during the last sleep, and means a zero deadline still tests once.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// What can be read of the file. A /proc entry of a process that exits while it is read fails
// with ESRCH part-way; that gives what was read so far instead of an exception.
std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void CopyExecutable(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Replaces the mode with 0755 whatever the source file had.
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Status stays 0 when the connection fails or no complete header block arrives. The reply is read
// until the peer closes, which is why the request sends "Connection: close"; the body is whatever
// follows the headers, with no transfer decoding.
HttpReply Http(uint16_t port, const std::string& method, const std::string& path,
               const std::string& body, const std::string& extra_headers,
               const std::optional<std::string>& content_type) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HttpReply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  // A caller can supply its own Host header; the search is case-sensitive.
  if (extra_headers.find("Host:") == std::string::npos) {
    req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  req += "Connection: close\r\n" + extra_headers;
  if (!body.empty() && content_type) req += "Content-Type: " + *content_type + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200" the code starts at index 9 and the line needs at least 12 characters to hold
  // it.
  if (line.size() >= 12) reply.Status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    // getline splits at the newline only and leaves the carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps its last value.
    reply.Headers[lower(line.substr(0, colon))] = value;
  }
  reply.Body = raw.substr(headEnd + 4);
  return reply;
}

// A helper that never reports its port does not throw: the wait ends, port_ stays 0 and Started()
// is false.
HelperProcess::HelperProcess(const std::string& helper_binary, unsigned max_files) {
  std::string tmpl = (fs::temp_directory_path() / "korvel-helper-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  // The directory is where a root service keeps its files: not writable by others.
  ::chmod(dir_.c_str(), 0755);
  CopyExecutable(helper_binary, dir_ + "/helper");
  // Both paths are built before the fork, so the child allocates no memory between fork and exec.
  std::string out = dir_ + "/helper.out";
  std::string exe = dir_ + "/helper";
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    // Set in the child, so the test process keeps its own limit; exec preserves it.
    if (max_files != 0) {
      rlimit lim{max_files, max_files};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::execl(exe.c_str(), exe.c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string prefix = "listening on 127.0.0.1:";
  WaitFor([&] {
    std::string text = ReadFile(out);
    size_t at = text.find(prefix);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
    port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + prefix.size()));
    return true;
  });
}

// The stop requests come first because SIGKILL leaves the helper no chance to end its own
// children. After Terminate() pid_ is -1 and this block is skipped.
HelperProcess::~HelperProcess() {
  if (pid_ > 0) {
    if (port_ != 0) {
      Post("/stop");
      Post("/openvpn/stop");
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string HelperProcess::Output() const { return ReadFile(dir_ + "/helper.out"); }

HttpReply HelperProcess::Post(const std::string& path, const std::string& body) const {
  return Http(port_, "POST", path, body);
}

int HelperProcess::Terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, 0);
  // The process is reaped and its number may be reused, so nothing may signal it again.
  pid_ = -1;
  if (r < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. Connections
// queue from here on, even before Accept is called.
Endpoint::Endpoint() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Endpoint::~Endpoint() { ::close(fd_); }

// The caller owns the returned descriptor and must close it. Reads on it time out after 20 s.
int Endpoint::Accept(std::chrono::milliseconds deadline) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return -1;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) {
    timeval tv{20, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return c;
}

std::optional<std::string> Call(int fd, const std::string& line,
                                std::chrono::milliseconds deadline) {
  std::string out = line + "\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return std::nullopt;
  }
  std::string reply;
  auto end = std::chrono::steady_clock::now() + deadline;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    // Short polls let the loop recheck the deadline. Reading one byte at a time leaves anything
    // after the newline for the next Call on this descriptor.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return reply;
    reply += c;
  }
  return std::nullopt;
}

int CountProcesses(const std::string& program, pid_t parent) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string cmdline = ReadFile(entry.path().string() + "/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so c_str() cuts the text to argv[0].
    if (cmdline.empty() || std::string(cmdline.c_str()) != program) continue;
    std::string stat = ReadFile(entry.path().string() + "/stat");
    // The process name may itself contain parentheses, so the last one counts. In "42 (a) b) S 7"
    // the state S is two characters after it and the parent 7 four after.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    if (parent > 0 && std::atoi(stat.c_str() + paren + 4) != parent) continue;
    ++count;
  }
  return count;
}

// Returns the raw status from system(), so an exit code of 1 appears as 256; compare with 0. With
// -e the script stops at its first failing command.
int Sh(const std::string& script) {
  std::string quoted;
  // A single quote closes the string, adds an escaped quote and reopens it: it's becomes it'\''s.
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string cmd = "bash -ec '" + quoted + "' 1>&2";
  return std::system(cmd.c_str());
}

NetPair::NetPair() {
  static std::atomic<int> counter{0};
  // Process id plus counter keeps names distinct between parallel test programs and within one.
  // Interface names allow 15 characters: "kvs", a 7-digit id and "x" use 11, leaving 4 for the
  // counter.
  std::string id = std::to_string(::getpid()) + "x" + std::to_string(counter++);
  Server = "kvhs" + id;
  Client = "kvhc" + id;
  std::string vs = "kvs" + id, vc = "kvc" + id;
  Ok = Sh("ip netns add " + Server + "; ip netns add " + Client + "; ip link add " + vs +
          " netns " + Server + " type veth peer name " + vc + " netns " + Client + "; ip -n " +
          Server + " addr add 10.231.0.1/24 dev " + vs + "; ip -n " + Client +
          " addr add 10.231.0.2/24 dev " + vc + "; ip -n " + Server + " link set " + vs +
          " up; ip -n " + Client + " link set " + vc + " up; ip -n " + Server +
          " link set lo up; ip -n " + Client + " link set lo up") == 0;
}

NetPair::~NetPair() {
  // Without "|| true" a missing first namespace would end the script before the second is deleted.
  // Deleting a namespace also removes its veth end, and with it the peer.
  Sh("ip netns del " + Server + " || true; ip netns del " + Client + " || true");
}

bool MakeTestPki(const std::string& dir) {
  // -nodes leaves the keys unencrypted, so openssl never asks for a passphrase.
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The authority comes first because its key signs both requests. The extension files limit each
  // certificate to its server or client role.
  return Sh("cd " + dir + "; openssl req -x509" + ec +
            "-keyout ca.key -out ca.crt -days 2 -subj /CN=korvel-test-ca"
            "; for who in server client; do openssl req" +
            ec +
            "-keyout $who.key -out $who.csr -subj /CN=$who; done"
            "; printf \"extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature\\n\" > server.ext"
            "; printf \"extendedKeyUsage=clientAuth\\nkeyUsage=digitalSignature\\n\" > client.ext"
            "; for who in server client; do openssl x509 -req -in $who.csr -CA ca.crt"
            " -CAkey ca.key -CAcreateserial -days 2 -out $who.crt -extfile $who.ext; done"
            " 2>/dev/null") == 0;
}

}  // namespace korvel::helper::test
