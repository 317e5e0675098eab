#pragma once
// Reading a whole file with the failure as a value: a directory, a FIFO that fails, a file
// that fails while it is read (/proc/self/mem) each give an error naming the step and the
// path, as "open P: no such file or directory" or "read P: is a directory".
//
// Blocking: call it off the network threads.

#include <string>

#include "common/error.hpp"

namespace korvel {

Result<std::string> ReadFile(const std::string& path);

// The system's text for an errno value, first letter in lower case ("is a directory").
std::string ErrnoText(int err);

}  // namespace korvel
