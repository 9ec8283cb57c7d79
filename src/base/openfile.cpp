#include "base/openfile.h"

namespace trovane {

Status readFullAt(File& file, uint64_t offset, std::span<char> buf) {
  while (!buf.empty()) {
    size_t n = TRY(file.readAt(offset, buf));
    if (n == 0) return Fail(Error("файл короче, чем ожидалось"));
    offset += n;
    buf = buf.subspan(n);
  }
  return {};
}

}  // namespace trovane
