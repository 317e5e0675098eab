/*
 * Computes SHA-256 digests as lower-case hexadecimal and chooses which core digest is allowed.
 * Bytes in memory go through Sha256 or Sha256Hex; files go through FileDigest, which opens the
 * path and hands the descriptor to the read loop in DigestOfDescriptor. AllowedDigest reads a
 * small text file, passes it through NormaliseDigest and falls back to the built-in value whenever
 * that gives nothing usable.
 */
#include "digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "common/format.hpp"

namespace korvel::helper {
namespace {

// Lets unique_ptr release the context on each early return of DigestOfDescriptor.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High four bits first: the byte 0x4f becomes "4" and then "f".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// The header declares ctx_ as void*, so it needs no OpenSSL type; each method casts it back.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha256::FinalHex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return hex(md, len);
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

Result<std::string> DigestOfDescriptor(int fd, uint64_t limit) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise");
  }
  char buf[65536];
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again and not reported
      // as a failure.
      if (errno == EINTR) continue;
      return Fail(Error(std::error_code(errno, std::system_category())));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Checked before the block is hashed. Exactly limit bytes still pass: with a limit of 5, a
    // total of 5 goes on and 6 fails.
    if (total > limit) return Fail(Errorf("larger than %d bytes", limit));
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return hex(md, len);
}

Result<std::string> FileDigest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error(std::error_code(errno, std::system_category())));
  auto digest = DigestOfDescriptor(fd);
  ::close(fd);
  return digest;
}

std::string NormaliseDigest(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // Measured after trimming, so a trailing line feed does no harm but 63 or 65 digits give an
  // empty result.
  if (text.size() != 64) return {};
  std::string out(text);
  for (char& c : out) {
    // Lower-casing comes first, so the check below needs only one range of letters and the result
    // compares equal to the output of hex.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return {};
  }
  return out;
}

std::string AllowedDigest(const std::string& helper_dir, const std::string& builtin) {
  if (helper_dir.empty()) return builtin;
  std::ifstream in(helper_dir + "/" + std::string(kAllowedDigestFile), std::ios::binary);
  if (!in) return builtin;
  // A valid file is 64 characters plus white space; anything much longer is not one.
  std::string text;
  text.resize(4096);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // eof is set only when the read ran out of data before filling the buffer. A file of 4096 bytes
  // or more therefore gives builtin, even if it starts with a valid digest.
  if (!in.eof()) return builtin;
  std::string digest = NormaliseDigest(text);
  return digest.empty() ? builtin : digest;
}

}  // namespace korvel::helper
