#pragma once
// A private, sealed copy of an executable, taken once and hashed, that can be executed by its
// descriptor (fexecve). What runs is exactly what was hashed: replacing the file at the path
// or rewriting it in place after the check changes nothing, since the copy cannot be written,
// grown or shrunk by anyone. Thread-safe; no state.

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace korvel::helper {

struct ExecSnapshot {
  int Fd = -1;         // sealed memory file, close-on-exec; owned by the caller
  std::string Digest;  // SHA-256 of its bytes, 64 lower-case hexadecimal characters
};

// Opens a regular file for reading. Anything else (a device, a FIFO, a directory) is refused
// without being opened, since opening alone acts on a device or a FIFO. Returns the
// descriptor (close-on-exec), owned by the caller.
Result<int> OpenRegularFile(const std::string& path);

// Fails once more than limit bytes have been read.
Result<ExecSnapshot> SnapshotExecutable(const std::string& path, uint64_t limit = UINT64_MAX);

}  // namespace korvel::helper
