// Small services every tool's installer shares on both platforms: opening a terminal tool for
// the user and finding processes by name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"
#include "os/files.h"  // isFile, which the installers share
#include "setup/contract.h"

namespace trovane {

// Opens a terminal tool in a terminal window of its own, in the user's home folder `home`.
Status openInTerminal(const std::string& home, const std::string& path);

// Running processes (not this one) whose lower-cased executable name starts with `prefix`.
std::vector<uint32_t> pidsWithPrefix(std::string_view prefix);

}  // namespace trovane
