#include <cstdio>
#include <cstdlib>

#include "core/core_main.hpp"

int main(int argc, char** argv) {
  int status = korvel::core::Main(argc, argv);
  std::fflush(stdout);
  // Tasks may still be running; the process ends with the connection, whatever they do.
  std::_Exit(status);
}
