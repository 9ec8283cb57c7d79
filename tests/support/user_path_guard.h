// Windows only: the user's stored Path in the prefix's real HKEY_CURRENT_USER\Environment and
// this program's own PATH, put back as they were when the test ends.
#pragma once

#include <windows.h>

#include <optional>
#include <stdexcept>

#include "os/env.h"
#include "os/registry.h"
#include "scoped_env.h"

namespace trovane::testing {

class UserPathGuard {
 public:
  UserPathGuard() : ownPath_("PATH", getEnv("PATH")) {
    auto env = win::openKey(HKEY_CURRENT_USER, "Environment", KEY_ALL_ACCESS);
    if (!env) throw std::runtime_error(env.error().text());
    key_ = std::move(*env);
    if (auto old = win::readString(key_.get(), "Path")) old_ = *old;
  }
  ~UserPathGuard() {
    if (old_)
      win::writeString(key_.get(), "Path", old_->text, old_->type).ignoreError();  // best effort
    else
      RegDeleteValueW(key_.get(), L"Path");
  }
  HKEY key() const { return key_.get(); }
  const std::optional<win::RegString>& old() const { return old_; }

 private:
  ScopedEnv ownPath_;
  win::RegKey key_;
  std::optional<win::RegString> old_;
};

}  // namespace trovane::testing
