#include "core/core_main.hpp"

#include <csignal>
#include <cstdio>
#include <string>

#include "common/format.hpp"
#include "core/dispatcher.hpp"
#include "core/server.hpp"

namespace korvel::core {

int Main(int argc, char** argv) {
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
  channel.ReadLoop(HandleLine);
  return 0;
}

}  // namespace korvel::core
