// Protection of the stored key for the signed-in user: Windows data protection on Windows, an
// equivalent bound to this machine and user elsewhere. A blob made for one user on one machine
// does not open for anybody else.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace trovane {

// Empty input gives empty output without touching the protection service.
ErrorOr<std::string> protect(std::string_view data);
ErrorOr<std::string> unprotect(std::string_view blob);

}  // namespace trovane
