// The gateway client: the key's format, the model list and the test request.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trovane {

// Turns pasted text into a bare key, or says precisely what is wrong with it.
ErrorOr<std::string> CleanKey(std::string_view input);

}  // namespace trovane
