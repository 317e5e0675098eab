/*
 * Checks file hashing against a known digest and the choice between an allowed-digest file and the
 * built-in value. Each test writes its input into a temporary directory that is deleted when its
 * TempDir goes out of scope.
 */
#include "digest.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace korvel::helper {
namespace {

namespace fs = std::filesystem;

// Differs from kAbc, so a result shows whether the file or the fallback was used.
const std::string kBuiltin(64, '0');
// The published SHA-256 test value for the three bytes "abc".
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "helper-digest-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

TEST(Digest, FileDigestHashesTheBytesAndFailsOnAMissingFile) {
  TempDir dir;
  dir.write("f", "abc");
  EXPECT_EQ(Sha256Hex("abc"), kAbc);
  EXPECT_EQ(FileDigest(dir.path() + "/f").value(), kAbc);
  // Larger than one read block.
  std::string big(200000, 'x');
  // 200000 bytes are three full blocks of 65536 and 3392 more, so the digest must carry over
  // several reads.
  dir.write("big", big);
  EXPECT_EQ(FileDigest(dir.path() + "/big").value(), Sha256Hex(big));
  EXPECT_FALSE(FileDigest(dir.path() + "/missing").has_value());
}

TEST(Digest, AllowedDigestFileIsNormalisedOrIgnored) {
  std::string upper = kAbc;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The row with white space inside is 32 + 1 + 31 = 64 characters long, so it passes the length
  // check and is rejected only for its space.
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"upper case with a line feed", upper + "\n", kAbc},
      {"surrounding white space", " \t" + kAbc + "\r\n ", kAbc},
      {"63 characters", kAbc.substr(1), kBuiltin},
      {"65 characters", kAbc + "0", kBuiltin},
      {"a non-hex character", kAbc.substr(1) + "g", kBuiltin},
      {"white space inside", kAbc.substr(0, 32) + " " + kAbc.substr(32, 31), kBuiltin},
      {"empty", "", kBuiltin},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps one row's file from reaching the next.
    TempDir dir;
    dir.write(std::string(kAllowedDigestFile), c.content);
    EXPECT_EQ(AllowedDigest(dir.path(), kBuiltin), c.want) << c.name;
  }
  TempDir empty;
  EXPECT_EQ(AllowedDigest(empty.path(), kBuiltin), kBuiltin) << "no file";
  EXPECT_EQ(AllowedDigest("", kBuiltin), kBuiltin) << "no helper dir";
}

}  // namespace
}  // namespace korvel::helper
