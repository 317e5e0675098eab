#pragma once
// The two structured values of the cache file and their MessagePack form (a map keyed by the
// field names; times as the MessagePack timestamp extension, type -1). Pure functions over
// bytes: the decoders take anything a damaged or foreign file may hold and answer with an
// error, never more than a bounded nesting depth deep.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::cachefile {

using TimePoint = std::chrono::system_clock::time_point;
// A 16-byte MD5 digest; all zeros means none.
using Hash = std::array<uint8_t, 16>;

// What a download left behind for its URL: the digest of the content, the server's ETag.
struct EtagWithHash {
  cachefile::Hash Hash{};
  std::string ETag;
  TimePoint Time{};
  bool operator==(const EtagWithHash&) const = default;
};

// One value of the free-form storage bucket.
struct StorageData {
  std::string Data;
  TimePoint Time{};
  bool operator==(const StorageData&) const = default;
};

std::string EncodeEtagWithHash(const EtagWithHash& rec);
Result<EtagWithHash> DecodeEtagWithHash(std::span<const uint8_t> bytes);
std::string EncodeStorageData(const StorageData& rec);
Result<StorageData> DecodeStorageData(std::span<const uint8_t> bytes);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace korvel::cachefile
