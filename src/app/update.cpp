#include "app/update.h"

#include <fmt/format.h>

#include "os/env.h"
#include "os/files.h"
#include "os/openfile.h"
#include "os/process.h"
#include "setup/update.h"

namespace trovane {

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// Starts the new program copied to `self`. When it does not start (an antivirus may stop it),
// the old program goes back in its place, replacing the copy, so that the user keeps a working
// one.
Status startOrPutBack(const std::string& self, const std::string& old, const StartUpdated& start) {
  Status started = start(self);
  if (started) return {};
  if (Status back = renameFile(old, self); !back)
    return Fail(Wrap(fmt::format("новая версия не запустилась, и вернуть прежнюю не удалось; "
                                 "переименуйте файл «{}» в «{}»",
                                 old, baseName(self)),
                     back.error()));
  return Fail(
      Wrap("новая версия не запустилась (её мог остановить антивирус), прежняя версия возвращена "
           "на место",
           started.error()));
}

}  // namespace

Status copyFile(const std::string& from, const std::string& to) {
  File in = TRY(File::open(from, File::Mode::Read));
  File out = TRY(File::open(to, File::Mode::CreateNew, 0755));
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    size_t n = TRY(in.read(buf));
    if (n == 0) break;
    TRY(out.write(std::string_view(buf.data(), n)));
  }
  return out.close();
}

Status startUpdated(const std::string& program) {
  return startForUser(Command{.program = program, .args = {"--updated"}});
}

Status applyUpdateTo(const std::string& self, const std::string& downloaded,
                     const UpdateManifest& m, const StartUpdated& start) {
  if (!fileMatches(downloaded, m))
    return Fail(Error(
        "скачанный файл обновления изменился после проверки; программа скачает его заново при "
        "следующем запуске"));
  if (!self.empty()) {
    std::string old = self + ".old";
    // A leftover of an earlier update; when it cannot go, the rename below fails and says so.
    removeFile(old).ignoreError();
    // Windows lets a running executable be renamed, never deleted or overwritten.
    if (renameFile(self, old)) {
      if (copyFile(downloaded, self)) return startOrPutBack(self, old, start);
      removeFile(self).ignoreError();  // whatever part of the copy was written
      TRY(renameFile(old, self));
    }
  }
  return start(downloaded);
}

Status applyUpdate(const std::string& downloaded, const UpdateManifest& m) {
  return applyUpdateTo(selfPath(), downloaded, m);
}

}  // namespace trovane
