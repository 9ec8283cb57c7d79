#include "scoped_env.h"

namespace trovane::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(envVar(name_)) {
  setEnvVar(name_, value);
}

ScopedEnv::~ScopedEnv() {
  setEnvVar(name_, old_);
}

}  // namespace trovane::testing
