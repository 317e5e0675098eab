/*
 * Reads a file to its end through the POSIX calls and turns a failed step into an Error with text
 * and system code. The descriptor is closed on both ways out of the read loop.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace korvel {

std::string ErrnoText(int err) {
  std::string text = std::error_code(err, std::system_category()).message();
  // tolower is undefined for negative values, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    int err = errno;
    return Fail(Error("open " + path + ": " + ErrnoText(err),
                      std::error_code(err, std::system_category())));
  }
  std::string out;
  struct stat st {};
  // The size is only a hint for reserving memory; the loop reads until read returns 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return Fail(Error("read " + path + ": " + ErrnoText(err),
                      std::error_code(err, std::system_category())));
  }
  ::close(fd);
  return out;
}

}  // namespace korvel
