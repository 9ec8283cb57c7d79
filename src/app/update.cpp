#include "app/update.h"

#include "os/env.h"
#include "os/files.h"
#include "os/openfile.h"
#include "os/process.h"

namespace trovane {

namespace {
constexpr size_t kCopyBuffer = 256 * 1024;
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
                     const StartUpdated& start) {
  if (!self.empty()) {
    std::string old = self + ".old";
    // A leftover of an earlier update; when it cannot go, the rename below fails and says so.
    removeFile(old).ignoreError();
    // Windows lets a running executable be renamed, never deleted or overwritten.
    if (renameFile(self, old)) {
      if (copyFile(downloaded, self)) return start(self);
      removeFile(self).ignoreError();  // whatever part of the copy was written
      TRY(renameFile(old, self));
    }
  }
  return start(downloaded);
}

Status applyUpdate(const std::string& downloaded) {
  return applyUpdateTo(selfPath(), downloaded);
}

}  // namespace trovane
