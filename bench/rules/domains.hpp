#pragma once
// Random domain names for the rule benchmarks: a label of 4 to 12 characters under one of
// twenty common suffixes, three in ten with one more label in front.

#include <random>
#include <string>

namespace korvel::bench {

inline constexpr const char* kTlds[] = {"com", "net", "org", "io",  "de", "cn", "ru",
                                        "co.uk", "com.br", "info", "xyz", "top", "jp", "fr",
                                        "app", "dev", "tv", "me", "cc", "us"};

inline std::string randomLabel(std::mt19937_64& rng, int minLen, int maxLen) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  int n = minLen + static_cast<int>(rng() % (maxLen - minLen + 1));
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(kChars[rng() % 36]);
  return s;
}

inline std::string randomDomain(std::mt19937_64& rng) {
  std::string d = randomLabel(rng, 4, 12) + "." + kTlds[rng() % std::size(kTlds)];
  if (rng() % 10 < 3) d = randomLabel(rng, 2, 8) + "." + d;
  return d;
}

}  // namespace korvel::bench
