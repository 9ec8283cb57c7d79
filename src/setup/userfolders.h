// The user's folders that runs write under (home, APPDATA, LOCALAPPDATA and the folders built
// from them). An empty or relative one, as in a session started without a profile, would put
// settings and the key into whatever folder the program happened to start in; it is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trovane {

// No error when `path` is a full path. `name` says which folder it is ("домашняя папка").
Status checkUserFolder(std::string_view path, std::string_view name);

// The full path an environment variable names, refused like `checkUserFolder`.
ErrorOr<std::string> envFolder(std::string_view variable);

}  // namespace trovane
