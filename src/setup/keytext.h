// The key as users paste it: turned into the bare key, or told what is wrong with it. Kept
// apart from the gateway client, so that it is checked and fuzzed on its own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trovane {

// Turns pasted text into a bare key, or says precisely what is wrong with it.
ErrorOr<std::string> CleanKey(std::string_view input);

}  // namespace trovane
