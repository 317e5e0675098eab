/*
 * Streams a named regular file out of a 7z archive into memory, together with its modification
 * time. Headers are walked in archive order until path and type match, then the data is read in 64
 * KiB blocks under a size cap. The archive handle lives in a unique_ptr, so each early return
 * releases it.
 */
#include "rules/provider/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "common/format.hpp"
#include "component/geodata/files.hpp"

namespace korvel::rules::provider {

namespace {

const Error kErrNotInBundle{"file does not exist"};
const Error kErrEntryTooLarge{"entry exceeds 1 GiB"};

// libarchive returns null when no message is set, hence the fallback text.
Error archiveError(archive* a) {
  const char* s = archive_error_string(a);
  return Error(s ? s : "archive error");
}

}  // namespace

Result<BundleEntry> ReadBundleEntry(const std::string& archivePath, std::string_view name) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) return Fail(Errorf("open bundle file error: %w", Error("out of memory")));
  archive_read_support_format_7zip(a.get());
  // libarchive takes an empty filename as standard input, so an empty path is rejected before the
  // open call.
  if (archivePath.empty() ||
      archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    Error why = archivePath.empty() ? Error("no bundle file in the home directory")
                                    : archiveError(a.get());
    return Fail(Errorf("open bundle file error: %w", why));
  }
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return Fail(Errorf("open path in bundle file error: %w", kErrNotInBundle));
    // ARCHIVE_WARN still delivers a usable entry, so the search goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return Fail(Errorf("open bundle file error: %w", archiveError(a.get())));
    }
    const char* path = archive_entry_pathname(e);
    // A directory with the wanted name is passed over; the first regular file that matches wins.
    if (path && name == path && archive_entry_filetype(e) == AE_IFREG) break;
  }
  BundleEntry out;
  out.ModTime = std::chrono::system_clock::from_time_t(archive_entry_mtime(e)) +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::nanoseconds(archive_entry_mtime_nsec(e)));
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) return Fail(Errorf("open path in bundle file error: %w", archiveError(a.get())));
    // Checked before the append, so Bytes never grows past the cap.
    if (out.Bytes.size() + static_cast<size_t>(n) > kMaxBundleEntry) {
      return Fail(Errorf("open path in bundle file error: %w", kErrEntryTooLarge));
    }
    out.Bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::function<Result<BundleEntry>()> MakeBundleFile(std::string name) {
  // An empty std::function tests false and throws if called, so callers must test it first.
  if (name.empty()) return {};
  return [name = std::move(name)]() { return ReadBundleEntry(geodata::BundlePath(), name); };
}

}  // namespace korvel::rules::provider
