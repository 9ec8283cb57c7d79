/*
 * Creates a randomly named folder and ties it to one `TempFolder`, which deletes it on destruction
 * or when another is moved in. An empty `path_` means nothing is owned, which makes `remove`
 * harmless after a move.
 */
#include "os/tempdir.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "os/env.h"

namespace trovane {

namespace fs = std::filesystem;

ErrorOr<TempFolder> TempFolder::create(std::string_view prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec)
    return Fail(
        Error(fmt::format("не удалось найти папку для временных файлов: {}", ec.message())));
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir =
        base / pathFromUTF8(fmt::format("{}{}", prefix, static_cast<uint32_t>(randomUint64())));
    // False without an error means the directory already exists, so another number is tried; a
    // real error ends the loop.
    if (fs::create_directory(dir, ec)) return TempFolder(dir);
    if (ec) break;
  }
  return Fail(Error(fmt::format("не удалось создать временную папку в {}: {}", pathToUTF8(base),
                                ec ? ec.message() : "все имена заняты")));
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFolder::~TempFolder() {
  remove();
}

void TempFolder::remove() {
  if (path_.empty()) return;
  // A program that just ended (an installer) can hold its file for a moment on Windows.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (!ec) break;
    // Blocks the caller, even in the destructor, for up to 10 × 200 ms, or 2 seconds; after that
    // the folder is left behind without a report.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  path_.clear();
}

}  // namespace trovane
