// End-to-end tests of the helper binary: its HTTP API, the digest check, the real core, log
// capture, signed replacement and service stop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "helper_fixture.hpp"

namespace korvel::helper::test {
namespace {

namespace fs = std::filesystem;

// Sixty-four zeros, the length of a SHA-256 in hex; /ping is expected to answer this once the
// digest file is gone.
const std::string kZeros(64, '0');

// The argument travels as a JSON string even when it is a port number. Strings go through
// JsonString, so a path needs no escaping by the caller.
std::string startBody(const std::string& path, const std::string& arg,
                      const std::string& home = "/tmp") {
  return "{\"path\":" + JsonString(path) + ",\"arg\":" + JsonString(arg) +
         ",\"home_dir\":" + JsonString(home) + "}";
}

// The exact body of a refused start. `got` is empty when the program could not be hashed, so the
// text then reads "is: . The helper program".
std::string refusal(const std::string& got, const std::string& allowed) {
  return "The SHA256 hash of the program requesting execution is: " + got +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         allowed + ".";
}

// Counts newlines, so an unfinished last line is left out: "a\nb" counts as 1.
int countLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// A helper whose directory holds `program` as "core", allowed by the digest file.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override { useCore(KORVEL_CORE_BIN); }

  // May be called again within a test: it swaps in a fresh helper with its own directory and
  // resets core_ and digest_ to match. The digest is written after the helper has started, which
  // works because the helper looks it up per request. A failed ASSERT returns from this function
  // only, not from the calling test.
  void useCore(const std::string& program) {
    helper_ = std::make_unique<HelperProcess>(KORVEL_HELPER_BIN);
    ASSERT_TRUE(helper_->Started());
    core_ = helper_->Dir() + "/core";
    CopyExecutable(program, core_);
    digest_ = FileDigest(core_).value();
    WriteFile(helper_->Dir() + "/allowed_core.sha256", digest_);
  }

  // Starts the core through the helper and returns the control connection it dials.
  int startCore(Endpoint& endpoint) {
    // The port is the core's only argument and tells it where to dial. EXPECT is used because
    // ASSERT cannot return from a function with a non-void result.
    auto r = helper_->Post("/start", startBody(core_, std::to_string(endpoint.Port())));
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "");
    return endpoint.Accept();
  }

  // False both for a wrong reply and for no reply at all, so it also serves to show that a
  // connection is dead.
  static bool answers(int fd) {
    auto reply = Call(fd, R"({"id":"1","method":"getIsInit"})");
    return reply && reply->find(R"("method":"getIsInit")") != std::string::npos &&
           reply->find(R"("code":0)") != std::string::npos;
  }

  std::unique_ptr<HelperProcess> helper_;
  std::string core_;
  // The digest at the time of useCore; a later replacement of the core does not update it.
  std::string digest_;
};

TEST_F(HelperTest, PingAnswersTheAllowedDigestWithoutACore) {
  auto r = helper_->Post("/ping");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, digest_);
  EXPECT_EQ(Http(helper_->Port(), "GET", "/ping").Body, digest_);
  // The helper keeps running while the file goes, so the next answer shows that the digest is not
  // cached.
  fs::remove(helper_->Dir() + "/allowed_core.sha256");
  EXPECT_EQ(helper_->Post("/ping").Body, kZeros) << "the built-in digest";
  EXPECT_EQ(CountProcesses(core_), 0);
}

TEST_F(HelperTest, StartsTheRealCoreWhichDialsTheEndpointAndCapturesItsErrors) {
  Endpoint endpoint;
  int conn = startCore(endpoint);
  ASSERT_GE(conn, 0) << "the core did not dial its endpoint";
  EXPECT_TRUE(answers(conn));
  EXPECT_EQ(CountProcesses(core_), 1);

  auto reply = Call(conn, R"({"id":"x","method":"crash"})");
  ASSERT_TRUE(reply.has_value());
  // The error text reaches the log through a separate stream from the reply, so it may arrive
  // later and has to be polled for.
  EXPECT_TRUE(WaitFor([&] {
    return helper_->Post("/logs").Body.find("handle invoke crash\n") != std::string::npos;
  }));
  auto logs = helper_->Post("/logs");
  EXPECT_EQ(logs.Headers["content-type"], "text/plain");
  ::close(conn);
}

TEST_F(HelperTest, RefusesABinaryWithAnotherDigestAndLeavesTheRunningCore) {
  Endpoint endpoint;
  int conn = startCore(endpoint);
  ASSERT_GE(conn, 0);

  std::string other = helper_->Dir() + "/other";
  CopyExecutable("/bin/true", other);
  auto r = helper_->Post("/start", startBody(other, "1"));
  EXPECT_EQ(r.Status, 200);
  // A refusal still has status 200; only a non-empty body tells it from a successful start.
  EXPECT_EQ(r.Body, refusal(FileDigest(other).value(), digest_));
  // A file that does not exist gets the same refusal, with an empty digest in place of the hash.
  r = helper_->Post("/start", startBody(helper_->Dir() + "/missing", "1"));
  EXPECT_EQ(r.Body, refusal("", digest_));

  // Asking on the original connection shows that this is the same process; a count of 1 alone
  // would also fit a core that was killed and restarted.
  EXPECT_TRUE(answers(conn)) << "the running core was touched";
  EXPECT_EQ(CountProcesses(core_), 1);
  EXPECT_EQ(CountProcesses(other), 0);

  EXPECT_EQ(helper_->Post("/stop").Body, "");
  EXPECT_FALSE(Call(conn, R"({"id":"2","method":"getIsInit"})").has_value()) << "stop kills";
  EXPECT_EQ(CountProcesses(core_), 0);
  ::close(conn);
}

TEST_F(HelperTest, TwoStartsInQuickSuccessionLeaveOneCore) {
  Endpoint endpoint;
  std::string body = startBody(core_, std::to_string(endpoint.Port()));
  HttpReply a, b;
  // Each thread writes its own reply, and `a` is read only after the join, so the two requests
  // overlap without a data race in the test.
  std::thread t([&] { a = helper_->Post("/start", body); });
  b = helper_->Post("/start", body);
  t.join();
  EXPECT_EQ(a.Body, "");
  EXPECT_EQ(b.Body, "");
  EXPECT_EQ(CountProcesses(core_), 1);

  // The survivor answers; a first core may have dialed before it was killed, and then its
  // connection has ended.
  int live = 0, dead = 0;
  // Two starts can give at most two connections. If the killed core dialed first, the loop sees
  // dead=1, then live=1 and ends; if the survivor comes first, it ends at once.
  while (live == 0 && dead < 2) {
    int conn = endpoint.Accept();
    if (conn < 0) break;
    answers(conn) ? ++live : ++dead;
    ::close(conn);
  }
  EXPECT_EQ(live, 1);
}

TEST_F(HelperTest, KeepsTheLastHundredLinesOfTheCoresErrorStream) {
  // SetUp has already installed the real core; this replaces it with a small program that writes
  // to its error stream as its argument says.
  useCore(KORVEL_STDERR_CHILD_BIN);
  auto r = helper_->Post("/start", startBody(core_, "env", "/home/someone"));
  ASSERT_EQ(r.Body, "");
  // argc=2 is the program name plus the one argument, and the home_dir of the request shows up as
  // SAFE_PATHS.
  EXPECT_TRUE(WaitFor([&] {
    return helper_->Post("/logs").Body == "argc=2 SAFE_PATHS=/home/someone\n";
  })) << helper_->Post("/logs").Body;

  r = helper_->Post("/start", startBody(core_, "150"));
  ASSERT_EQ(r.Body, "");
  // Waits for the final line, so that the count below is not taken while output is still arriving.
  ASSERT_TRUE(WaitFor([&] {
    return helper_->Post("/logs").Body.find("line 149\n") != std::string::npos;
  }));
  std::string logs = helper_->Post("/logs").Body;
  EXPECT_EQ(countLines(logs), 100);
  EXPECT_TRUE(logs.starts_with("line 50\nline 51\n")) << logs.substr(0, 40);
  EXPECT_EQ(CountProcesses(core_), 1);
}

class ReplaceCoreTest : public HelperTest {
 protected:
  // The base set-up must run first because the pending file lives under the helper's directory.
  // The pending program differs from the installed core, so digest and output show which one is in
  // place.
  void SetUp() override {
    HelperTest::SetUp();
    pendingDir_ = helper_->Dir() + "/incoming";
    fs::create_directory(pendingDir_);
    pending_ = pendingDir_ + "/core.new";
    CopyExecutable(KORVEL_STDERR_CHILD_BIN, pending_);
  }

  // -rawin signs the file's own bytes rather than a digest made beforehand. The paths stand in
  // single quotes in a shell command, so they must not contain one.
  static void sign(const std::string& file, const std::string& sig_path) {
    std::string cmd = "openssl pkeyutl -sign -rawin -inkey '" KORVEL_TEST_KEY_DIR
                      "/private.pem' -in '" + file + "' -out '" + sig_path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Returns the body alone: empty on success, otherwise the error text.
  std::string replace(const std::string& pending, const std::string& target) {
    return helper_
        ->Post("/replace_core",
               "{\"pending\":" + JsonString(pending) + ",\"target\":" + JsonString(target) + "}")
        .Body;
  }

  std::string pendingDir_;
  std::string pending_;
};

TEST_F(ReplaceCoreTest, ASignedCoreReplacesTheCoreAndBecomesAllowed) {
  // Taken before the replacement, since the pending file is moved away by it.
  std::string newDigest = FileDigest(pending_).value();
  sign(pending_, pending_ + ".sig");
  Endpoint endpoint;
  int conn = startCore(endpoint);
  ASSERT_GE(conn, 0);

  EXPECT_EQ(replace(pending_, core_), "");
  EXPECT_FALSE(answers(conn)) << "the running core is stopped first";
  ::close(conn);
  // The test does not rewrite the digest file here, so the replacement itself must have changed
  // what is allowed.
  EXPECT_EQ(helper_->Post("/ping").Body, newDigest);
  EXPECT_EQ(FileDigest(core_).value(), newDigest);
  EXPECT_EQ(fs::status(core_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(pending_)) << "the pending file was moved";

  EXPECT_EQ(helper_->Post("/start", startBody(core_, "3")).Body, "");
  EXPECT_TRUE(WaitFor([&] {
    return helper_->Post("/logs").Body.find("line 2\n") != std::string::npos;
  }));
}

TEST_F(ReplaceCoreTest, AnythingButASignedCoreForTheCorePathIsRefused) {
  std::string oldCore = ReadFile(core_);
  std::string unsignedFile = pendingDir_ + "/unsigned";
  CopyExecutable("/bin/true", unsignedFile);
  std::string forged = pendingDir_ + "/forged";
  CopyExecutable("/bin/true", forged);
  sign(pending_, forged + ".sig");  // a valid signature of other bytes
  std::string elsewhere = pendingDir_ + "/victim";
  WriteFile(elsewhere, "precious");
  // The pending file is properly signed, so the two wrong-target cases can fail on the target
  // alone.
  sign(pending_, pending_ + ".sig");

  struct Case {
    const char* name;
    // `want` is the whole body. For a missing pending file it names the .sig file, because the
    // signature is read before the program.
    std::string pending, target, want;
  } cases[] = {
      {"no signature", unsignedFile, core_, "replace_core failed: read " + unsignedFile +
                                                ".sig: No such file or directory"},
      {"signature of other bytes", forged, core_,
       "replace_core failed: " + forged + ": signature does not verify"},
      {"another target", pending_, elsewhere,
       "replace_core failed: target \"" + elsewhere + "\" is not the core \"" + core_ + "\""},
      {"the core's name in another directory", pending_, pendingDir_ + "/core",
       "replace_core failed: target \"" + pendingDir_ + "/core\" is not the core \"" + core_ +
           "\""},
      {"missing pending file", pendingDir_ + "/none", core_,
       "replace_core failed: read " + pendingDir_ + "/none.sig: No such file or directory"},
  };
  // The cases share one helper; each must leave the digest and the core's bytes as they were, or
  // the next would start from a changed state.
  for (const auto& c : cases) {
    EXPECT_EQ(replace(c.pending, c.target), c.want) << c.name;
    EXPECT_EQ(helper_->Post("/ping").Body, digest_) << c.name;
    EXPECT_EQ(ReadFile(core_), oldCore) << c.name;
  }
  EXPECT_EQ(ReadFile(elsewhere), "precious");
  EXPECT_FALSE(fs::exists(pendingDir_ + "/core"));
  EXPECT_TRUE(fs::exists(unsignedFile)) << "refused files are left where they are";
  // Looks only at the top level of the helper's directory, where the core itself lies.
  for (const auto& entry : fs::directory_iterator(helper_->Dir())) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << "staged copy left";
  }
}

TEST_F(HelperTest, StoppingTheServiceLeavesTheCoreRunning) {
  Endpoint endpoint;
  int conn = startCore(endpoint);
  ASSERT_GE(conn, 0);
  // Read while the helper is still up, for the bind after it has ended.
  uint16_t port = helper_->Port();
  EXPECT_EQ(helper_->Terminate(), 0);
  EXPECT_TRUE(answers(conn)) << "the core died with the helper";
  EXPECT_EQ(CountProcesses(core_), 1);
  // The core holds none of the helper's sockets: a new helper can take the port at once.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the bind pass over connections left in TIME_WAIT, but on Linux not over a
  // socket still listening. A listener inherited by the core would therefore still make it fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  ::close(fd);
  // The core ends with its control connection.
  ::close(conn);
  // No helper is left to stop the core, so this also makes sure that the test leaves no process
  // behind.
  EXPECT_TRUE(WaitFor([&] { return CountProcesses(core_) == 0; }));
}

TEST_F(HelperTest, RequestsFromWebPagesAreRefused) {
  Endpoint endpoint;
  std::string body = startBody(core_, std::to_string(endpoint.Port()));
  auto withOrigin = Http(helper_->Port(), "POST", "/start", body, "Origin: http://site.example\r\n");
  EXPECT_EQ(withOrigin.Status, 403);
  EXPECT_NE(withOrigin.Body, "");
  // text/plain is a type that a web page can post across origins without a preflight request, so
  // the content type is checked as well as the origin.
  auto form = Http(helper_->Port(), "POST", "/start", body, "", "text/plain");
  EXPECT_EQ(form.Status, 415);
  // After DNS rebinding a page reaches the loopback address but still sends its own name in Host,
  // which is what gets it refused here.
  auto rebound = Http(helper_->Port(), "POST", "/start", body, "Host: evil.example\r\n");
  EXPECT_EQ(rebound.Status, 403);
  // A page can cause a GET with as little as an image tag, so /stop must not act on one, although
  // /ping accepts it.
  auto getStop = Http(helper_->Port(), "GET", "/stop");
  EXPECT_EQ(getStop.Status, 405);
  EXPECT_EQ(CountProcesses(core_), 0);
  // The same request from a local program works.
  int conn = startCore(endpoint);
  EXPECT_GE(conn, 0);
  ::close(conn);
}

// Runs the helper with args to its end; its exit status and everything it wrote.
std::pair<int, std::string> runHelper(const std::string& args) {
  // args is left unquoted for the shell to split. Error output is merged into the pipe, and the
  // read lasts until the helper exits, so only arguments that make it end by itself fit here.
  std::string cmd = std::string("'") + KORVEL_HELPER_BIN + "' " + args + " 2>&1 </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // -1 stands for an end by signal, which no expected exit status can match.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(HelperCommandLine, BindFailuresAndNonLoopbackAddressesAreReported) {
  // Holds its port for the whole test, so the helper's bind to the same address has to fail.
  Endpoint taken;
  std::string where = "127.0.0.1:" + std::to_string(taken.Port());
  auto [status, out] = runHelper("--listen " + where);
  // Status 1 is a failure at run time; the rejected arguments below give 2.
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("error binding to " + where), std::string::npos) << out;

  // Port 0 lets the system pick a free port, so a busy port cannot be the reason for this failure.
  std::tie(status, out) = runHelper("--listen 0.0.0.0:0");
  EXPECT_EQ(status, 2);
  EXPECT_NE(out.find("loopback"), std::string::npos) << out;
  // 99999 is above 65535, the highest TCP port.
  std::tie(status, out) = runHelper("--listen 127.0.0.1:99999");
  EXPECT_EQ(status, 2);
  std::tie(status, out) = runHelper("--console");
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace korvel::helper::test
