// A stand-in core (and OpenVPN client) for the helper's end-to-end tests. Its first argument
// says what to do:
//   "env"       write "argc=<n> SAFE_PATHS=<value>" to standard error, then wait to be killed;
//   "<n>"       write "line 0" ... "line <n-1>" to standard error, then wait to be killed;
//   "--config"  (run as the OpenVPN client) write "fake openvpn up" to standard output, then
//               wait to be killed, noting a SIGTERM it is sent as the file "got-sigterm" in
//               its working directory instead of ending.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void noteTerm(int) {
  int fd = ::open("got-sigterm", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "env") == 0) {
    const char* safe = std::getenv("SAFE_PATHS");
    std::fprintf(stderr, "argc=%d SAFE_PATHS=%s\n", argc, safe ? safe : "(unset)");
  } else if (argc >= 2 && std::strcmp(argv[1], "--config") == 0) {
    struct sigaction sa {};
    sa.sa_handler = noteTerm;
    ::sigaction(SIGTERM, &sa, nullptr);
    std::printf("fake openvpn up\n");
    std::fflush(stdout);
  } else if (argc >= 2) {
    int n = std::atoi(argv[1]);
    for (int i = 0; i < n; ++i) std::fprintf(stderr, "line %d\n", i);
  }
  std::fflush(stderr);
  for (;;) pause();
}
