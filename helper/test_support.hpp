/*
 * Gives tests a signing key and a socket. MakeTestKey generates an Ed25519 pair and exports its
 * public half as raw bytes and as PEM, while the private half stays in the OpenSSL handle that
 * sign uses. ConnectLoopback stands apart from the keys and shares no state with them.
 */
#pragma once
// Pieces shared by the helper's tests and benchmarks: Ed25519 keys that sign what the tests
// give the helper, and a client connection to a loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace korvel::helper {

struct TestKey {
  std::string raw_public;
  std::string pem_public;
  EVP_PKEY* pkey = nullptr;
  ~TestKey() { EVP_PKEY_free(pkey); }

  std::string sign(std::string_view msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    std::string sig(64, '\0');
    // Goes in as the buffer's capacity and comes back as the signature's length, 64 for Ed25519.
    size_t len = sig.size();
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

inline std::unique_ptr<TestKey> MakeTestKey() {
  auto k = std::make_unique<TestKey>();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  // Allocates the key into the null pkey, which the TestKey's destructor frees.
  EVP_PKEY_keygen(ctx, &k->pkey);
  EVP_PKEY_CTX_free(ctx);
  k->raw_public.resize(32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k->pkey, reinterpret_cast<unsigned char*>(k->raw_public.data()),
                              &len);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k->pkey);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  k->pem_public.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return k;
}

// A connected TCP socket to 127.0.0.1:port, or -1.
inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address go in network byte order: 443 is 0x01bb and is stored as the bytes 01 bb.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and closes it.
  return fd;
}

}  // namespace korvel::helper
