// The key protection outside Windows, split out so that tests can seal a blob for another
// machine or user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trovane {

// Whose blob it is: the machine's id and the user's numeric id.
struct KeyOwner {
  std::string machineID;
  uint32_t uid = 0;
};

// The current user on this machine; fails when the machine has no id.
ErrorOr<KeyOwner> currentKeyOwner();

// AES-256-GCM under a key derived from the owner; the blob is a format tag, the nonce, the
// ciphertext and the authentication tag.
ErrorOr<std::string> sealFor(const KeyOwner& owner, std::string_view data);
ErrorOr<std::string> openFor(const KeyOwner& owner, std::string_view blob);

}  // namespace trovane
