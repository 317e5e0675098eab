/*
 * Checks how CoreLauncher installs a signed replacement core and when it deletes the pending file
 * afterwards. Tree builds a throwaway helper directory with two sibling directories, and its
 * replace() runs ReplaceCore with a hook that changes the file system part way through. The tests
 * then compare the reply text with what is left on disk: the core, the allowed digest, the pending
 * file and a bystander file. A last test gives Start and ReplaceCore an oversized file and expects
 * both to refuse it.
 */
#include "core_launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "digest.hpp"
#include "test_support.hpp"

namespace korvel::helper {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer rather than the
    // temporary path's own string.
    std::string tmpl = (fs::temp_directory_path() / "helper-launcher-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // next line can already read the bytes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const std::string& path) {
  // A file that cannot be opened reads as "", the same as an empty one, so a test for absence
  // needs fs::exists.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces `path` by a symbolic link to `to` in one step (as a caller racing the helper would).
void relink(const std::string& path, const std::string& to) {
  // create_symlink fails when the name exists, so the link is made beside it and renamed over it;
  // rename replaces the entry itself and does not follow a link there.
  fs::create_symlink(to, path + ".new");
  fs::rename(path + ".new", path);
}

// A helper directory with a core, a signed replacement in a/sub/, and in b/sub/ a file of the
// same name that the caller must not be able to have removed. link names a/.
struct Tree {
  // tmp must stay the first member: the initialisers below build on its path, and members are
  // initialised in declaration order.
  TempDir tmp;
  std::string helperDir = tmp.path + "/helper";
  std::string a = tmp.path + "/a", b = tmp.path + "/b";
  std::string link = tmp.path + "/link";
  std::string pending = a + "/sub/core.new", victim = b + "/sub/core.new";
  std::unique_ptr<TestKey> key = MakeTestKey();
  const std::string newCore = "new core bytes";

  Tree() {
    for (const auto& d : {helperDir, a + "/sub", b + "/sub"}) fs::create_directories(d);
    write(helperDir + "/core", "old core bytes");
    write(pending, newCore);
    // The signature covers the exact bytes of newCore and lies beside the pending file under the
    // same name plus ".sig".
    write(pending + ".sig", key->sign(newCore));
    write(victim, "precious");
    fs::create_directory_symlink(a, link);
  }

  // Each call builds a new launcher with the given hook, and the target is the tree's own core. An
  // empty reply means success with nothing to report.
  std::string replace(const std::string& path, std::function<void()> hook) {
    LauncherSettings s{helperDir, std::string(64, 'a'), key->raw_public, "core", std::move(hook)};
    CoreLauncher launcher(s, std::make_shared<LogBuffer>());
    return launcher.ReplaceCore({path, helperDir + "/core"});
  }
};

TEST(CoreLauncher, ReplaceRemovesThePendingFileOnlyWhileItIsTheFileThatWasCopied) {
  const std::string changed = "it is no longer the file that was copied";
  struct Case {
    const char* name;
    bool viaLink;                     // pending named as link/sub/core.new
    std::function<void(Tree&)> race;  // between the copy and the removal
    std::string left;                 // what is left at a/sub/core.new, or "" when it is gone
    std::string why;                  // the reason the reply gives
  } cases[] = {
      {"nothing changes", true, nullptr, "", ""},
      {"a directory link in the path is turned to another directory", true,
       [](Tree& t) { relink(t.link, t.b); }, "new core bytes", changed},
      {"the entry is replaced by another file", false,
       [](Tree& t) {
         write(t.a + "/x", "another");
         fs::rename(t.a + "/x", t.pending);
       },
       "another", changed},
      {"the entry is replaced by a link to the other file", false,
       [](Tree& t) { relink(t.pending, t.victim); }, "precious", changed},
      {"the pending file's own directory becomes a link", false,
       [](Tree& t) {
         // Moving a/sub away and putting a link in its place makes the unchanged pending path lead
         // to b/sub/core.new, the victim. The reply gives a different reason here because the
         // directory itself is no longer one.
         fs::rename(t.a + "/sub", t.a + "/sub.moved");
         fs::create_directory_symlink(t.b + "/sub", t.a + "/sub");
       },
       "precious", "its directory is now a symbolic link or not a directory"},
  };
  for (const auto& c : cases) {
    Tree t;
    std::string pending = c.viaLink ? t.link + "/sub/core.new" : t.pending;
    std::function<void()> hook;
    // An empty race must leave the hook empty too: wrapped in the lambda it would look callable
    // and throw std::bad_function_call when run.
    if (c.race) hook = [&] { c.race(t); };
    std::string reply = t.replace(pending, hook);
    if (c.why.empty()) {
      EXPECT_EQ(reply, "") << c.name;
      EXPECT_FALSE(fs::exists(t.pending)) << c.name;
    } else {
      // The reply quotes the path as the caller gave it, so the link case expects
      // link/sub/core.new and not a/sub/core.new.
      EXPECT_EQ(reply,
                "core replaced; the pending file \"" + pending + "\" was not removed: " + c.why)
          << c.name;
      // read follows links, so where the race made a link the expected content is the victim's
      // "precious". In the directory link case t.pending goes through a/ directly and still finds
      // the new core bytes.
      EXPECT_EQ(read(t.pending), c.left) << c.name;
    }
    EXPECT_EQ(read(t.helperDir + "/core"), t.newCore) << c.name << ": the core is replaced";
    EXPECT_EQ(read(t.helperDir + "/allowed_core.sha256"), Sha256Hex(t.newCore)) << c.name;
    EXPECT_EQ(read(t.victim), "precious") << c.name;
  }
}

TEST(CoreLauncher, ReplaceLeavesAPendingFileThatIsTheCoreItself) {
  Tree t;
  // Source and target are the same path here, so removing the pending file after the copy would
  // delete the installed core.
  write(t.helperDir + "/core", t.newCore);
  write(t.helperDir + "/core.sig", t.key->sign(t.newCore));
  EXPECT_EQ(t.replace(t.helperDir + "/core", nullptr), "");
  EXPECT_EQ(read(t.helperDir + "/core"), t.newCore);
}

// A sparse file far larger than any core: refused from its size, never read.
TEST(CoreLauncher, FilesLargerThanACoreAreNotRead) {
  Tree t;
  std::string big = t.a + "/big";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(fd, 0);
    // 30 << 30 is 32212254720, the size quoted in the reply below; the off_t operand keeps the
    // shift from overflowing an int. ftruncate sets the size without writing data.
    ASSERT_EQ(::ftruncate(fd, off_t{30} << 30), 0);
    ::close(fd);
  }
  // Filler, not a real signature: the expected replies speak only of the size.
  write(big + ".sig", std::string(64, 'x'));
  LauncherSettings s{t.helperDir, std::string(64, 'a'), t.key->raw_public, "core", nullptr};
  CoreLauncher launcher(s, std::make_shared<LogBuffer>());
  EXPECT_EQ(launcher.Start({big, "1", "/"}),
            "The program requesting execution is 32212254720 bytes, larger than the 268435456 "
            "bytes a core may have; it was not hashed. The helper program only allows execution "
            "of applications with the SHA256 hash: " +
                std::string(64, 'a') + ".");
  EXPECT_EQ(launcher.ReplaceCore({big, t.helperDir + "/core"}),
            "replace_core failed: read " + big + ": larger than 268435456 bytes");
  EXPECT_EQ(read(t.helperDir + "/core"), "old core bytes");
}

}  // namespace
}  // namespace korvel::helper
