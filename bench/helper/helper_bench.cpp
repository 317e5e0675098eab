// What the checks before a core starts cost next to hashing the file in place, how fast an
// OpenVPN configuration is checked, what the bounded request reader costs next to Beast's
// parser alone, and a request's round trip through the server answered on a network thread
// next to one that goes through the worker pool. Run with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true for medians of interleaved rounds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "digest.hpp"
#include "exec_snapshot.hpp"
#include "http_reader.hpp"
#include "http_server.hpp"
#include "openvpn_config.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel::helper;

std::string makeFile(size_t size) {
  std::string path = (fs::temp_directory_path() / ("helper-bench-" + std::to_string(size))).string();
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

void BM_HashInPlace(benchmark::State& state) {
  std::string path = makeFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(FileDigest(path));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove(path);
}

void BM_SealedSnapshot(benchmark::State& state) {
  std::string path = makeFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto snap = SnapshotExecutable(path);
    if (snap) ::close(snap->Fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove(path);
}

// What "start" does before it runs a core: hash in place, then the sealed copy of a match.
void BM_StartCheck(benchmark::State& state) {
  std::string path = makeFile(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto digest = FileDigest(path);
    auto snap = SnapshotExecutable(path);
    if (snap && digest && snap->Digest == *digest) ::close(snap->Fd);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  fs::remove(path);
}

BENCHMARK(BM_HashInPlace)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealedSnapshot)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartCheck)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

void BM_CheckOpenVpnConfig(benchmark::State& state) {
  std::string config = "client\ndev tun\nproto udp\nremote vpn.example 1194\nnobind\n";
  std::string pem = "<ca>\n-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < 30; ++i) pem += std::string(64, 'A') + "\n";
  pem += "-----END CERTIFICATE-----\n</ca>\n";
  config += pem + "<cert>\n" + pem.substr(5, pem.size() - 11) + "</cert>\n";
  for (auto _ : state) benchmark::DoNotOptimize(CheckOpenVpnConfig(config));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(config.size()));
}
BENCHMARK(BM_CheckOpenVpnConfig);

// A request as the application sends it (a configuration of 4 KiB) and the same body chunked.
std::string requestWire(bool chunked) {
  std::string body = "{\"config\":\"" + std::string(4096, 'a') + "\"}";
  std::string head =
      "POST /openvpn/start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\n";
  if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string wire = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 1024) {
    std::string piece = body.substr(at, 1024);
    char line[16];
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    wire += line + piece + "\r\n";
  }
  return wire + "0\r\n\r\n";
}

void BM_ReadRequest(benchmark::State& state) {
  std::string wire = requestWire(state.range(0) != 0);
  for (auto _ : state) {
    RequestReader reader;
    size_t at = 0;
    RequestReader::Step step;
    while ((step = reader.Parse()) == RequestReader::Step::kNeedMore) {
      size_t room = 0;
      char* to = reader.Prepare(&room);
      size_t n = std::min(room, wire.size() - at);
      std::memcpy(to, wire.data() + at, n);
      reader.Commit(n);
      at += n;
    }
    benchmark::DoNotOptimize(reader.TakeRequest());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

// The same work with Beast's parser alone: no bounds of our own on what is buffered.
void BM_ReadRequestBeastOnly(benchmark::State& state) {
  namespace http = boost::beast::http;
  std::string wire = requestWire(state.range(0) != 0);
  for (auto _ : state) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    parser.eager(true);
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    for (size_t at = 0; !parser.is_done() && at < wire.size();) {
      size_t n = std::min<size_t>(RequestReader::kReadSize, wire.size() - at);
      auto room = buffer.prepare(n);
      std::memcpy(room.data(), wire.data() + at, n);
      buffer.commit(n);
      at += n;
      buffer.consume(parser.put(buffer.data(), ec));
    }
    auto req = parser.release();
    ApiRequest in;
    in.Method = std::string(req.method_string());
    in.Target = std::string(req.target());
    in.Host = std::string(req[http::field::host]);
    in.ContentType = std::string(req[http::field::content_type]);
    in.Body = std::move(req.body());
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}

BENCHMARK(BM_ReadRequest)->Arg(0)->Arg(1);
BENCHMARK(BM_ReadRequestBeastOnly)->Arg(0)->Arg(1);

class Echo final : public RequestHandler {
 public:
  bool Quick(const ApiRequest& r) const override { return r.Target == "/quick"; }
  ApiResponse Handle(const ApiRequest& r) override {
    ApiResponse out;
    out.Body = r.Target;
    return out;
  }
};

// One keep-alive connection sending GET requests one after another; Arg 1 goes through the
// pool.
void BM_ServerRoundTrip(benchmark::State& state) {
  Echo echo;
  ServerOptions o;
  o.Port = 0;
  HttpServer server(o, echo);
  uint16_t port = server.Bind().value();
  std::thread serving([&] { server.Run(); });
  int fd = ConnectLoopback(port);
  if (fd < 0) state.SkipWithError("connect");
  std::string target = state.range(0) ? "/pooled" : "/quick";
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  char buf[4096];
  for (auto _ : state) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // The reply is small and comes in one segment; its body ends it.
    std::string reply;
    while (!reply.ends_with(target)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  server.Stop();
  serving.join();
}
BENCHMARK(BM_ServerRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
