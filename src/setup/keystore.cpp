#include "setup/keystore.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/env.h"
#include "setup/api.h"
#include "setup/protect.h"

namespace trovane {

namespace fs = std::filesystem;

namespace {

fs::path keyPath(const std::string& stateDir) {
  return pathFromUTF8(stateDir) / "key";
}

Error fsError(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return OSError(what, ec.value(), fmt::format("{} {}: {}", what, pathToUTF8(path), ec.message()));
}

// Creates the folder and its missing parents readable by the owner only.
Status makePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(makePrivateDirs(dir.parent_path()));
  if (!fs::create_directory(dir, ec) && ec) return Fail(fsError("mkdir", dir, ec));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Fail(fsError("chmod", dir, ec));
  return {};
}

// The key file is replaced whole: a new file beside it, then a rename over it.
Status writeKeyFile(const fs::path& path, std::string_view data) {
  fs::path tmp = path.parent_path() / fmt::format(".key.tmp-{}", std::random_device()());
  std::ofstream out(tmp, std::ios::binary);
  if (!out) return Fail(Error(fmt::format("не удалось создать файл {}", pathToUTF8(tmp))));
  std::error_code ec;
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  if (!ec) out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (ec || !out) {
    fs::remove(tmp, ec);
    return Fail(Error(fmt::format("не удалось записать файл {}", pathToUTF8(tmp))));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    Error err = fsError("rename", path, ec);
    fs::remove(tmp, ec);
    return Fail(err);
  }
  return {};
}

}  // namespace

Status SaveKey(const std::string& stateDir, const std::string& key) {
  std::string blob = TRY(protect(key));
  fs::path dir = pathFromUTF8(stateDir);
  TRY(makePrivateDirs(dir));
  return writeKeyFile(keyPath(stateDir), blob);
}

std::string LoadKey(const std::string& stateDir) {
  std::ifstream in(keyPath(stateDir), std::ios::binary);
  if (!in) return {};
  std::stringstream blob;
  blob << in.rdbuf();
  if (in.bad()) return {};
  auto data = unprotect(blob.view());
  if (!data) return {};
  auto key = CleanKey(*data);
  return key ? *key : std::string();
}

Status ForgetKey(const std::string& stateDir) {
  fs::path path = keyPath(stateDir);
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) return Fail(fsError("remove", path, ec));
  return {};
}

}  // namespace trovane
