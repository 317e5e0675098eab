// A stand-in core for the helper's end-to-end tests. Its one argument says what to do:
//   "env"  write "argc=<n> SAFE_PATHS=<value>" to standard error, then wait to be killed;
//   "<n>"  write "line 0" ... "line <n-1>" to standard error, then wait to be killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "env") == 0) {
    const char* safe = std::getenv("SAFE_PATHS");
    std::fprintf(stderr, "argc=%d SAFE_PATHS=%s\n", argc, safe ? safe : "(unset)");
  } else if (argc >= 2) {
    int n = std::atoi(argv[1]);
    for (int i = 0; i < n; ++i) std::fprintf(stderr, "line %d\n", i);
  }
  std::fflush(stderr);
  for (;;) pause();
}
