// The helper's request reader on arbitrary bytes, cut into reads at points the input chooses.
// Besides not crashing or throwing: it never holds more than its largest bound plus one read,
// and no request it completes has a body over the body bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvel::helper::ReadLimits;
  using korvel::helper::RequestReader;
  using Step = RequestReader::Step;
  if (size == 0) return 0;
  // The first byte picks the read size (1 to 256 bytes).
  size_t piece = static_cast<size_t>(data[0]) + 1;
  ++data;
  --size;
  const ReadLimits limits;
  const size_t maxHeld =
      std::max(limits.Head, 4 + limits.ChunkLine + limits.Trailers) + RequestReader::kReadSize;
  RequestReader reader;
  size_t at = 0;
  for (;;) {
    Step step = reader.Parse();
    if (reader.Buffered() > maxHeld) std::abort();
    if (step == Step::kRequest) {
      if (reader.TakeRequest().Body.size() > limits.Body) std::abort();
      continue;
    }
    if (step != Step::kNeedMore) break;
    if (at == size) {
      reader.End();
      if (reader.Parse() == Step::kNeedMore) std::abort();
      break;
    }
    size_t room = 0;
    char* to = reader.Prepare(&room);
    size_t n = std::min({room, piece, size - at});
    std::memcpy(to, data + at, n);
    reader.Commit(n);
    at += n;
  }
  return 0;
}
