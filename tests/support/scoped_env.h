// Sets an environment variable of the test process for the lifetime of the object and puts the
// old value (or its absence) back afterwards.
#pragma once

#include <optional>
#include <string>

namespace trovane::testing {

class ScopedEnv {
 public:
  // An empty optional removes the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets or (with an empty optional) removes a variable.
void setEnvVar(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> envVar(const std::string& name);

}  // namespace trovane::testing
