#pragma once
// The rule-set bundle: a 7z archive in the home directory (looked up as "BundleQBX.7z" in any
// letter case) holding rule-set files by name. A provider whose local file is missing takes
// its first content from the bundle entry named by its "path-in-bundle".
//
// Blocking (reads the archive); the fetcher calls it on its blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::rules::provider {

struct BundleEntry {
  std::string Bytes;
  std::chrono::system_clock::time_point ModTime;
};

// An entry larger than this is refused (a small archive can expand without bound).
inline constexpr uint64_t kMaxBundleEntry = uint64_t{1} << 30;

// Reads the named entry of the archive at archivePath. Errors: "open bundle file error: %w"
// (the archive), "open path in bundle file error: %w" (the entry).
Result<BundleEntry> ReadBundleEntry(const std::string& archivePath, std::string_view name);

// An opener for the entry: each call looks the bundle up in the home directory and reads the
// entry. Empty for an empty name (no bundle).
std::function<Result<BundleEntry>()> MakeBundleFile(std::string name);

}  // namespace korvel::rules::provider
