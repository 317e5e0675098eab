#pragma once
// Where a provider's content comes from: a local file (FileVehicle) or a URL with a local
// copy (HTTPVehicle). Read gives the bytes and their MD5 digest; an HTTP vehicle asks with
// If-None-Match when the cache file holds the server's ETag for the content in use, and a 304
// answer gives no bytes and the digest in use. Write replaces the local copy safely (see
// WriteFileAtomic).
//
// Threads: Read is a coroutine for any executor (file reads run on the blocking pool);
// Write blocks and belongs on the blocking pool. Vehicles are immutable and shared.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "component/cachefile/records.hpp"
#include "component/resource/http.hpp"
#include "constant/provider.hpp"

namespace korvel::resource {

// The providers' vehicle types (File and HTTP are vehicles here), constant/provider.hpp.
using constant::VehicleType;
using constant::VehicleTypeString;

// An MD5 digest of content; all zeros means none.
using Hash = cachefile::Hash;
Hash HashOf(std::string_view bytes);
inline bool IsZero(const Hash& h) { return h == Hash{}; }

// "etag-support"; starts on, replaced by each apply.
void SetETagSupport(bool on);
bool ETagSupport();

struct ReadResult {
  std::string Bytes;
  resource::Hash Digest{};
};

class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual std::string Path() const = 0;
  // The outbound downloads go through; empty for none.
  virtual std::string Proxy() const = 0;
  // previous: the digest of the content in use (zero when none). cancel may be null.
  virtual net::awaitable<Result<ReadResult>> Read(CancellerPtr cancel, Hash previous) = 0;
  virtual VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Replaces the file at Path() (blocking).
  virtual Status Write(std::string_view bytes) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  net::awaitable<Result<ReadResult>> Read(CancellerPtr cancel, Hash previous) override;
  VehicleType Type() const override { return VehicleType::File; }
  std::string Url() const override { return "file://" + path_; }
  Status Write(std::string_view bytes) override;

 private:
  std::string path_;
};

// Header name to its values, as a configuration gives them.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct HTTPVehicleOptions {
  std::string Url;
  std::string Path;   // the local copy
  std::string Proxy;  // outbound for downloads, may be empty
  HeaderMap Header;
  std::chrono::milliseconds Timeout{std::chrono::seconds(20)};  // per request; <= 0: none
  int64_t SizeLimit = 0;  // bytes of body at most; <= 0: unlimited
  // Sees every answer before its body is read (proxy providers read subscription-userinfo).
  std::function<void(const HttpResponse&)> InRead;
  // How requests connect (a dial function or a tunnel); Proxy above is filled in.
  HttpOptions Http;
};

class HTTPVehicle final : public Vehicle {
 public:
  explicit HTTPVehicle(HTTPVehicleOptions opts) : o_(std::move(opts)) {}
  std::string Path() const override { return o_.Path; }
  std::string Proxy() const override { return o_.Proxy; }
  net::awaitable<Result<ReadResult>> Read(CancellerPtr cancel, Hash previous) override;
  VehicleType Type() const override { return VehicleType::HTTP; }
  std::string Url() const override { return o_.Url; }
  Status Write(std::string_view bytes) override;

 private:
  HTTPVehicleOptions o_;
};

// Reads a whole file (blocking).
Result<std::string> ReadFile(const std::string& path);
// Writes bytes to a temporary file beside path, flushes it to disk and renames it over path,
// so a crash or a full disk never leaves a cut file. Missing parent directories are made
// (0755); a replaced file keeps its mode, a new one is 0600 (copies hold passwords).
Status WriteFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace korvel::resource
