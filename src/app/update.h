// Applying a downloaded update: the running executable moves aside to ".old", the new one is
// copied into its place and started with "--updated"; the old process then ends.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "setup/manifest.h"

namespace trovane {

// Copies `from` to `to`, which must not exist yet (created executable where that applies).
Status copyFile(const std::string& from, const std::string& to);

// Starts a program with the single argument "--updated", not waiting for it.
using StartUpdated = std::function<Status(const std::string& program)>;
Status startUpdated(const std::string& program);

// Puts `downloaded` in the place of the executable `self` and starts it. The download is first
// checked against its manifest `m` again, since it may have waited for days; a file that no
// longer matches moves nothing. When `self` is empty or cannot be moved aside, or the copy fails
// (the old file is then put back), the downloaded file is started where it lies. When the copy
// in place does not start, the old file is put back and the failure returned.
Status applyUpdateTo(const std::string& self, const std::string& downloaded,
                     const UpdateManifest& m, const StartUpdated& start = startUpdated);
// The same for this program.
Status applyUpdate(const std::string& downloaded, const UpdateManifest& m);

}  // namespace trovane
