#include "exec_snapshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "digest.hpp"
#include "log/log.hpp"
#include "process.hpp"

namespace korvel::helper {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "helper-snap-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The program that runs is the one that was hashed, whatever happens to the path afterwards.
TEST(ExecSnapshot, RunsTheHashedBytesAfterThePathIsRewrittenOrReplaced) {
  TempDir dir;
  std::string prog = dir.path + "/echo";
  fs::copy_file("/bin/echo", prog);
  auto snap = SnapshotExecutable(prog);
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  EXPECT_EQ(snap->Digest, FileDigest(prog).value());

  // Rewritten in place (same file), then replaced by another file.
  {
    int fd = ::open(prog.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "#!/bin/sh\necho evil\n", 20), 20);
    ::close(fd);
  }
  std::ofstream(dir.path + "/other") << "#!/bin/sh\necho evil\n";
  fs::rename(dir.path + "/other", prog);

  // The copy cannot be changed through its descriptor either.
  EXPECT_EQ(::write(snap->Fd, "x", 1), -1);
  EXPECT_NE(::ftruncate(snap->Fd, 0), 0);

  SpawnOptions o;
  o.exec_fd = snap->Fd;
  o.argv = {prog, "same program"};
  o.env = CurrentEnvironment();
  o.out = Stream::kPipe;
  auto child = Spawn(o);
  ::close(snap->Fd);
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  EXPECT_EQ(readAll(child->pipe_fd), "same program\n");
  ::close(child->pipe_fd);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ExecSnapshot, OnlyRegularFilesAreRead) {
  TempDir dir;
  std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {fifo, std::string("/dev/zero"), dir.path, dir.path + "/missing"}) {
    EXPECT_FALSE(SnapshotExecutable(path).has_value()) << path;
  }
}

// Opening is itself an act for a device or a FIFO (a watchdog arms, a serial line raises its
// modem lines, a tape rewinds, a blocked FIFO writer goes on), and the helper does it as root
// for any path a caller names. Such a path is looked at, never opened. The kernel reports every
// open of the FIFO to an inotify watch, so a look that opened it would show.
TEST(ExecSnapshot, APathThatIsNoRegularFileIsNeverOpened) {
  TempDir dir;
  std::string fifo = dir.path + "/fifo", link = dir.path + "/link", plain = dir.path + "/plain";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  std::ofstream(plain) << "x";
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, plain.c_str(), IN_OPEN), 0);
  auto opened = [&] {
    char buf[4096];
    return ::read(watch, buf, sizeof buf) > 0;
  };
  for (const std::string& path : {fifo, link}) {
    auto fd = OpenRegularFile(path);
    ASSERT_FALSE(fd.has_value()) << path;
    EXPECT_EQ(fd.error().Text(), path + " is not a regular file");
    EXPECT_FALSE(opened()) << path << " was opened";
  }
  // A regular file is opened (and the watch sees it), readable like any other.
  auto fd = OpenRegularFile(plain);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  EXPECT_EQ(readAll(*fd), "x");
  EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(*fd);
  EXPECT_TRUE(opened());
  ::close(watch);
}

TEST(Spawn, ReportsExecFailuresAndClosesTheHelpersDescriptors) {
  SpawnOptions missing;
  missing.path = "/nonexistent/program";
  missing.argv = {missing.path};
  auto r = Spawn(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "No such file or directory");

  // A descriptor the helper holds without close-on-exec is not inherited.
  int devnull = ::open("/dev/null", O_RDONLY);
  int leaked = ::dup2(devnull, 57);
  ::close(devnull);
  ASSERT_EQ(leaked, 57);
  SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", "ls /proc/self/fd"};
  o.env = CurrentEnvironment();
  o.out = Stream::kPipe;
  o.err = Stream::kNull;
  auto child = Spawn(o);
  ASSERT_TRUE(child.has_value());
  std::string fds = readAll(child->pipe_fd);
  ::close(child->pipe_fd);
  KillAndWait(child->pid, std::chrono::milliseconds(0));
  ::close(leaked);
  // 0, 1, 2 and the descriptor ls opens to read the directory.
  EXPECT_EQ(fds.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;
  int count = 0;
  for (char c : fds) count += c == '\n';
  EXPECT_LE(count, 4) << fds;
}

// A reader thread that throws ends with one logged line; the process goes on.
TEST(RunDetached, AnExceptionEndsTheThreadWithOneLoggedLine) {
  auto sub = log::Subscribe().value();
  ASSERT_TRUE(RunDetached("test reader", [] { throw std::runtime_error("boom"); }).has_value());
  ASSERT_TRUE(RunDetached("other reader", [] { throw 1; }).has_value());
  std::vector<std::string> lines;
  while (lines.size() < 2) {
    auto ev = sub->ReceiveFor(std::chrono::seconds(20));
    ASSERT_TRUE(ev.has_value());
    if (ev->Payload.find("reader") != std::string::npos) lines.push_back(ev->Payload);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[Helper] other reader: unknown exception",
                                             "[Helper] test reader: boom"}));
  log::UnSubscribe(sub);
}

}  // namespace
}  // namespace korvel::helper
