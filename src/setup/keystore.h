// The remembered key: the last key the gateway accepted, kept protected for the signed-in user
// in the state folder so that the next start needs no typing.
#pragma once

#include <string>

#include "base/error.h"

namespace trovane {

// Replaces the stored key; an empty key leaves an empty file.
Status SaveKey(const std::string& stateDir, const std::string& key);
// The stored key, or empty when nothing usable is stored (missing, foreign, damaged, not a key).
std::string LoadKey(const std::string& stateDir);
// Deletes the stored key; a key that was never stored is no failure.
Status ForgetKey(const std::string& stateDir);

}  // namespace trovane
