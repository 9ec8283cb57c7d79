#include "setup/keystore.h"

#include "os/files.h"
#include "setup/api.h"
#include "setup/protect.h"
#include "setup/userfolders.h"

namespace trovane {

namespace {

std::string keyPath(const std::string& stateDir) {
  return joinPath(stateDir, "key");
}

}  // namespace

Status SaveKey(const std::string& stateDir, const std::string& key) {
  TRY(checkUserFolder(stateDir, "папка данных программы"));
  std::string blob = TRY(protect(key));
  TRY(makeDirAll(stateDir, 0700));
  return WriteFileAtomic(keyPath(stateDir), blob);
}

std::string LoadKey(const std::string& stateDir) {
  auto blob = readFile(keyPath(stateDir));
  if (!blob) return {};
  auto data = unprotect(*blob);
  if (!data) return {};
  auto key = CleanKey(*data);
  return key ? *key : std::string();
}

Status ForgetKey(const std::string& stateDir) {
  Status removed = removeFile(keyPath(stateDir));
  if (!removed && Is(removed.error(), ErrNotExist())) return {};
  return removed;
}

}  // namespace trovane
