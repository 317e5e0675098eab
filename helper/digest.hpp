#pragma once
// SHA-256 digests of executables and the allowed-digest file kept beside the helper.
// All functions are thread-safe and keep no state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::helper {

inline constexpr std::string_view kAllowedDigestFile = "allowed_core.sha256";

// An incremental SHA-256. Not thread-safe; one per computation.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t size);
  // 64 lower-case hexadecimal characters; the object is spent afterwards.
  std::string FinalHex();

 private:
  void* ctx_;
};

// 64 lower-case hexadecimal characters of the SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

// SHA-256 of everything readable from fd, from its current offset to the end; an error once
// more than limit bytes have been read.
Result<std::string> DigestOfDescriptor(int fd, uint64_t limit = UINT64_MAX);

// SHA-256 of the file at path.
Result<std::string> FileDigest(const std::string& path);

// The text of an allowed-digest file normalised (surrounding white space removed, letters
// lower-cased), or empty when the result is not exactly 64 hexadecimal characters.
std::string NormaliseDigest(std::string_view text);

// The digest in "<helper_dir>/allowed_core.sha256" when that file holds a valid one, else
// builtin. An empty helper_dir gives builtin.
std::string AllowedDigest(const std::string& helper_dir, const std::string& builtin);

}  // namespace korvel::helper
