// Zip archives read from files on disk.
#pragma once

#include <string_view>

#include "base/zip.h"

namespace trovane::zip {

// Opens the archive at `path` (UTF-8 text).
ErrorOr<Archive> openFile(std::string_view path);

}  // namespace trovane::zip
