// Unpacking one file of a zip archive: written beside the target under a fresh name and renamed
// over it, so the target is always either the old file or the whole new one.
#include "setup/download.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "os/files.h"
#include "os/openfile.h"
#include "os/zipfile.h"

namespace trovane {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// A fresh file in `folder` named after `base` that nobody else is using.
ErrorOr<std::pair<File, std::string>> createTemporary(const std::string& folder,
                                                      const std::string& base) {
  for (int attempt = 1;; ++attempt) {
    std::string name =
        joinPath(folder, fmt::format(".{}.tmp-{}", base, static_cast<uint32_t>(randomUint64())));
    auto f = File::open(name, File::Mode::CreateNew);
    if (f) return std::pair{std::move(*f), name};
    if (!Is(f.error(), ErrExist()) || attempt == 100) return Fail(f.error());
  }
}

}  // namespace

Status ExtractFile(std::string_view archive, std::string_view entry, std::string_view dest) {
  auto zip = zip::openFile(archive);
  if (!zip)
    return Fail(Wrapped(fmt::format("архив повреждён: {}", zip.error().text()), zip.error()));
  const zip::Entry* member = zip->find(entry);
  if (!member) return Fail(Error(fmt::format("в архиве нет файла {}", entry)));
  zip::Member in = TRY(zip->openMember(*member));

  std::string folder = dirName(dest);
  TRY(makeDirAll(folder, 0755));
  auto [out, tmp] = TRY(createTemporary(folder, baseName(dest)));
  auto copy = [&]() -> Status {
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      size_t n = TRY(in.read(buf));
      if (n == 0) return {};
      TRY(out.write(std::string_view(buf.data(), n)));
    }
  };
  Status st = copy();
  Status closed = out.close();
  if (st && !closed) st = closed;
  if (st) st = renameFile(tmp, dest);
  if (!st) removeFile(tmp).ignoreError();  // the copy's failure is the one to report
  return st;
}

}  // namespace trovane
