// Owners for Windows handles: one move-only template, one traits type per handle family, since
// some APIs mark "no handle" with NULL and others with INVALID_HANDLE_VALUE. Closing keeps the
// thread's last error, so a failure path can still report the call that failed.
#pragma once

#include <windows.h>

#include <utility>

namespace trovane::win {

template <typename Traits>
class Unique {
 public:
  using type = typename Traits::type;

  Unique() = default;
  explicit Unique(type h) : h_(h) {}
  ~Unique() { reset(); }
  Unique(Unique&& other) noexcept : h_(other.release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;

  type get() const { return h_; }
  explicit operator bool() const { return h_ != Traits::invalid(); }

  type release() { return std::exchange(h_, Traits::invalid()); }
  void reset(type h = Traits::invalid()) {
    if (h_ != Traits::invalid()) {
      DWORD saved = GetLastError();
      Traits::close(h_);
      SetLastError(saved);
    }
    h_ = h;
  }
  // For APIs that return the handle through a pointer; the old handle is closed first.
  type* put() {
    reset();
    return &h_;
  }

 private:
  type h_ = Traits::invalid();
};

// Processes, threads, jobs, events: NULL means none.
struct HandleTraits {
  using type = HANDLE;
  static type invalid() { return nullptr; }
  static void close(type h) { CloseHandle(h); }
};

// Files, pipes and toolhelp snapshots: INVALID_HANDLE_VALUE means none.
struct FileHandleTraits {
  using type = HANDLE;
  static type invalid() { return INVALID_HANDLE_VALUE; }
  static void close(type h) { CloseHandle(h); }
};

// Opened registry keys. The predefined roots (HKEY_CURRENT_USER…) are never owned.
struct RegKeyTraits {
  using type = HKEY;
  static type invalid() { return nullptr; }
  static void close(type h) { RegCloseKey(h); }
};

// Loaded libraries.
struct ModuleTraits {
  using type = HMODULE;
  static type invalid() { return nullptr; }
  static void close(type h) { FreeLibrary(h); }
};

// Fonts made with CreateFont.
struct FontTraits {
  using type = HFONT;
  static type invalid() { return nullptr; }
  static void close(type h) { DeleteObject(h); }
};

// The screen's device context from GetDC(NULL).
struct ScreenDCTraits {
  using type = HDC;
  static type invalid() { return nullptr; }
  static void close(type h) { ReleaseDC(nullptr, h); }
};

// Memory the system allocated on our behalf and hands over to be released with LocalFree
// (FormatMessage's buffer, CommandLineToArgvW's array, protected data).
template <typename T>
struct LocalTraits {
  using type = T*;
  static type invalid() { return nullptr; }
  static void close(type p) { LocalFree(p); }
};

using Handle = Unique<HandleTraits>;
using FileHandle = Unique<FileHandleTraits>;
using RegKey = Unique<RegKeyTraits>;
using Module = Unique<ModuleTraits>;
using Font = Unique<FontTraits>;
using ScreenDC = Unique<ScreenDCTraits>;
template <typename T>
using LocalMemory = Unique<LocalTraits<T>>;

}  // namespace trovane::win
