// Sets an environment variable for the life of a test and puts the old value back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "os/win32.h"
#endif

#include "os/env.h"

namespace trovane::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (std::getenv(name_.c_str())) old_ = getEnv(name_);
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // The C runtime's copy first: it writes the process environment too, through the ANSI code
    // page, and the exact UTF-16 value must be the one that stays.
    _putenv_s(name_.c_str(), value ? value->c_str() : "");
    std::wstring wname = win::toWide(name_);
    SetEnvironmentVariableW(wname.c_str(), value ? win::toWide(*value).c_str() : nullptr);
#else
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace trovane::testing
