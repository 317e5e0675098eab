#pragma once

namespace korvel::core {

// The core process: dial the endpoint named by the first argument and serve it until it ends.
int Main(int argc, char** argv);

}  // namespace korvel::core
