#include "core/dispatcher.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "core/server.hpp"
#include "core/tasks.hpp"

namespace korvel::core {
namespace {

namespace json = boost::json;

// The application's end of the control channel: a local socket the core's channel dials.
class AppEnd {
 public:
  AppEnd() {
    std::string path = ::testing::TempDir() + "/dispatch-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path.c_str());
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(l, 1), 0);
    EXPECT_TRUE(Channel().Dial(path));
    fd_ = ::accept(l, nullptr, nullptr);
    ::close(l);
    ::unlink(path.c_str());
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~AppEnd() { ::close(fd_); }
  // The next line the core sent, parsed; an empty object after 10 s without one.
  json::object Next() {
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line).as_object();
      }
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return {};
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

json::value throwsNow(const json::value&) { throw std::runtime_error("handler failure"); }
void asyncThrowsNow(const json::value&, Done) { throw std::length_error("too large"); }
void asyncThrowsInItsTask(const json::value&, Done done) {
  Go([done] { throw std::runtime_error("task failure"); });
}
void asyncAnswersTwice(const json::value&, Done done) {
  done("first");
  done("second");
}

// A handler that throws is answered with the exception's text, as any handler failure; an
// asynchronous one whose task ends by an exception is answered when the task goes; every
// action gets exactly one reply.
TEST(Dispatcher, EveryActionIsAnsweredExactlyOnceWhateverItsHandlerThrows) {
  AppEnd app;
  struct Case {
    MethodSpec spec;
    json::value want;
  };
  const std::vector<Case> cases = {
      {{"syncThrows", DataIn::kNone, throwsNow}, "handler failure"},
      {{"asyncThrows", DataIn::kNone, nullptr, asyncThrowsNow}, "too large"},
      {{"taskThrows", DataIn::kNone, nullptr, asyncThrowsInItsTask},
       "taskThrows ended without an answer"},
      {{"twice", DataIn::kNone, nullptr, asyncAnswersTwice}, "first"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec.Name));
    std::string id = std::to_string(n++);
    Action a{id, std::string(c.spec.Name), nullptr};
    Dispatch(c.spec, a, ActionResult{id, a.Method, nullptr, 0});
    auto r = app.Next();
    EXPECT_EQ(r["id"], json::value(id));
    EXPECT_EQ(r["data"], c.want);
    EXPECT_EQ(r["code"], 0);
  }
  // Nothing else was sent: the next line is the answer to the next action.
  Dispatch({"last", DataIn::kNone, [](const json::value&) { return json::value(true); }},
           Action{"z", "last", nullptr}, ActionResult{"z", "last", nullptr, 0});
  EXPECT_EQ(app.Next()["id"], "z");
}

}  // namespace
}  // namespace korvel::core
