/*
 * Refuses empty and relative folder paths, whether passed in or read from an environment variable,
 * before settings are written under them.
 */
#include "setup/userfolders.h"

#include <fmt/format.h>

#include "base/text.h"
#include "os/env.h"

namespace trovane {

Status checkUserFolder(std::string_view path, std::string_view name) {
  if (!path.empty() && pathFromUTF8(path).is_absolute()) return {};
  // The user sees one message for both cases; only the cause tells them apart. On Windows a path
  // without a drive, such as \data, counts as relative.
  Error cause = path.empty()
                    ? Error(fmt::format("{} не задана", name))
                    : Error(fmt::format("{} задана не полным путём {}", name, quote(path)));
  return Fail(UserError(
      "не найдена папка профиля пользователя, настройки не изменены: запустите программу обычным "
      "способом из своей учётной записи Windows",
      cause));
}

ErrorOr<std::string> envFolder(std::string_view variable) {
  std::string path = getEnv(variable);
  TRY(checkUserFolder(path, fmt::format("папка {}", variable)));
  return path;
}

}  // namespace trovane
