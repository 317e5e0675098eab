/*
 * Runs service_main on the calling thread, after binding SIGTERM and SIGINT to an immediate exit
 * and ignoring SIGPIPE, and returns its status.
 */
#include <signal.h>
#include <unistd.h>

#include "service_host.hpp"

namespace korvel::helper {
namespace {

// _exit is async-signal-safe; exit would run atexit handlers in signal context.
extern "C" void onStop(int) { ::_exit(0); }

class DaemonHost final : public ServiceHost {
 public:
  Status Run(std::string_view name, const std::function<Status()>& service_main) override {
    (void)name;
    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return service_main();
  }
};

}  // namespace

std::unique_ptr<ServiceHost> MakeServiceHost() { return std::make_unique<DaemonHost>(); }

}  // namespace korvel::helper
