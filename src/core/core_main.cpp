#include "core/core_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include "common/format.hpp"
#include "component/cachefile/cachefile.hpp"
#include "core/dispatcher.hpp"
#include "core/server.hpp"

namespace korvel::core {

namespace {

// A process started with standard streams closed would hand those descriptor numbers to the
// control socket, and log lines would land in the protocol. Keep 0-2 occupied.
void keepStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
}

}  // namespace

int Main(int argc, char** argv) {
  keepStandardStreamsOpen();
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  ControlChannel& channel = Channel();
  if (auto st = channel.Dial(argv[1]); !st) {
    std::string msg = Sprintf("startServer: connection failed: %v\n", st.error());
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  channel.ReadLoop(HandleLine, FlushReplies);
  cachefile::CloseCache();
  return 0;
}

}  // namespace korvel::core
