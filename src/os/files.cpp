#include "os/files.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/tasks.h"
#include "base/text.h"
#include "os/env.h"
#include "os/processid.h"

namespace trovane {

const Error& ErrExist() {
  static const Error err("файл уже существует");
  return err;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return pathToUTF8(pathFromUTF8(dir) / pathFromUTF8(name));
}

std::string baseName(std::string_view path) {
  return pathToUTF8(pathFromUTF8(path).filename());
}

std::string dirName(std::string_view path) {
  return pathToUTF8(pathFromUTF8(path).parent_path());
}

bool isFile(std::string_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  auto st = std::filesystem::status(pathFromUTF8(path), ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

Status makeDirAll(std::string_view path, unsigned perm) {
  if (path.empty() || isDir(path)) return {};
  std::string parent = dirName(path);
  // A root ("/", "C:\") is its own parent.
  if (!parent.empty() && parent != path) TRY(makeDirAll(parent, perm));
  Status made = makeDir(path, perm);
  // Someone else may have made it meanwhile; a file of that name is still a failure.
  if (!made && Is(made.error(), ErrExist()) && isDir(path)) return {};
  return made;
}

Status removeAll(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(pathFromUTF8(path), ec);
  if (ec) return Fail(Error(fmt::format("не удалось удалить {}: {}", path, ec.message())));
  return {};
}

namespace {

// The number of a temporary file's name: the writer's process id in the upper 32 bits and a
// random number in the lower, so that a temporary left by a killed writer can be told from one
// still being written.
uint64_t temporaryNumber() {
  return (uint64_t{currentProcessId()} << 32) | static_cast<uint32_t>(randomUint64());
}

// The writer's process id of a name `prefix` followed by a temporary's number; 0 for any other
// name (an older form without an id included).
uint32_t temporaryWriter(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits[0] == '0') return 0;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return static_cast<uint32_t>(n >> 32);
}

// Temporaries of atomic writes whose writer was killed before its rename. A folder is listed
// once for the life of the process (Codex keeps thousands of chats in one folder, each
// rewritten in turn); what it held of ours is then looked at on each write of its file.
class LeftTemporaries {
 public:
  void removeStale(const std::string& dir, const std::string& prefix) {
    std::lock_guard lock(mu_);
    auto [at, fresh] = found_.try_emplace(dir);
    if (fresh) at->second = list(dir);
    std::vector<std::string>& names = at->second;
    std::erase_if(names, [&](const std::string& name) {
      uint32_t pid = temporaryWriter(name, prefix);
      if (pid == 0 || processRunning(pid)) return false;
      std::string path = joinPath(dir, name);
      std::error_code ec;
      // Only a plain file of that name is ours to remove, never a folder or a link.
      if (std::filesystem::is_regular_file(std::filesystem::symlink_status(pathFromUTF8(path), ec)))
        removeFile(path).ignoreError();
      return true;
    });
  }

 private:
  // The names in `dir` that may be temporaries of ours: "." + name + ".tmp-" + a number.
  static std::vector<std::string> list(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(pathFromUTF8(dir.empty() ? "." : dir), ec), end;
         !ec && it != end; it.increment(ec)) {
      std::string name = pathToUTF8(it->path().filename());
      size_t mark = name.rfind(".tmp-");
      if (name.starts_with('.') && mark != std::string::npos &&
          temporaryWriter(name, std::string_view(name).substr(0, mark + 5)) != 0)
        out.push_back(std::move(name));
    }
    return out;
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> found_;  // folder -> names of ours in it
};

}  // namespace

ErrorOr<std::string> writeTemporary(std::string_view path, std::string_view data, Flush flush) {
  std::string dir = dirName(path);
  TRY(makeDirAll(dir, 0755));
  // The temporary file sits beside the target so that the rename never crosses volumes;
  // an exclusive create never reuses a name another writer holds.
  std::string prefix = "." + baseName(path) + ".tmp-";
  static LeftTemporaries left;
  left.removeStale(dir, prefix);
  for (int attempt = 1;; ++attempt) {
    std::string tmp = joinPath(dir, prefix + std::to_string(temporaryNumber()));
    Status created = writeNewFile(tmp, data, 0600, flush);
    if (created) return tmp;
    if (!Is(created.error(), ErrExist()) || attempt == 100) return Fail(created.error());
  }
}

Status syncFiles(const std::vector<std::string>& paths) {
  constexpr size_t kFlushers = 8;
  std::mutex mu;
  Status out;
  forEachAtOnce(paths.size(), kFlushers, [&](size_t i) {
    Status synced = syncFile(paths[i]);
    std::lock_guard lock(mu);
    if (!synced && out) out = std::move(synced);
  });
  return out;
}

Status replaceFile(std::string_view temporary, std::string_view path) {
  Status moved = renameFile(temporary, path);
  if (!moved) removeFile(temporary).ignoreError();  // the rename's failure is the one to report
  return moved;
}

Status WriteFileAtomic(std::string_view path, std::string_view data) {
  // On the disk before the rename: else a power cut can leave the new name on an empty file.
  std::string tmp = TRY(writeTemporary(path, data, Flush::toDisk));
  TRY(replaceFile(tmp, path));
  // The new content is in place and on the disk. Without the folder on the disk too a power
  // cut may bring back the old file, still whole; that is no failure of this write.
  std::string dir = dirName(path);
  syncDir(dir.empty() ? "." : dir).ignoreError();
  return {};
}

namespace {

// Position of the line feed that ends a line comment starting at `i`, or the end.
size_t lineCommentEnd(std::string_view s, size_t i) {
  size_t lf = s.find('\n', i);
  return lf == std::string_view::npos ? s.size() : lf;
}

// Position just past the "*/" that closes a block comment starting at `i`, or the end.
// The search starts after "/*" so that "/*/" does not close itself.
size_t blockCommentEnd(std::string_view s, size_t i) {
  size_t close = s.find("*/", i + 2);
  return close == std::string_view::npos ? s.size() : close + 2;
}

bool startsComment(std::string_view s, size_t i, char second) {
  return s[i] == '/' && i + 1 < s.size() && s[i + 1] == second;
}

// Whether a comma at `i` is trailing: only blanks and comments before "}" or "]".
bool trailingComma(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size()) {
    char c = s[j];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++j;
    } else if (startsComment(s, j, '/')) {
      j = lineCommentEnd(s, j);
    } else if (startsComment(s, j, '*')) {
      j = blockCommentEnd(s, j);
    } else {
      return c == '}' || c == ']';
    }
  }
  return false;
}

}  // namespace

std::string StripJSONC(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string out;
  out.reserve(data.size());
  bool inString = false;
  for (size_t i = 0; i < data.size();) {
    char c = data[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < data.size()) {
        out += data[i + 1];  // an escaped quote does not end the string
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
    } else if (c == '"') {
      out += c;
      inString = true;
      ++i;
    } else if (startsComment(data, i, '/')) {
      i = lineCommentEnd(data, i);  // the line feed itself is kept
    } else if (startsComment(data, i, '*')) {
      i = blockCommentEnd(data, i);
    } else if (c == ',' && trailingComma(data, i)) {
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

ErrorOr<json::Object> readJSONObject(std::string_view data) {
  if (trimSpace(data).empty()) return json::Object{};
  // The emptiness test comes first on purpose: a file of comments only is damaged.
  // A plain wrap: the parser's words and, from the callers, the path stay in what is shown.
  auto damaged = [](Error cause) { return Wrap("файл настроек Claude Code повреждён", cause); };
  ErrorOr<json::Value> value = json::parse(StripJSONC(data));
  if (!value) return Fail(damaged(value.error()));
  if (value->isNull()) return json::Object{};
  json::Object* object = value->object();
  if (!object) return Fail(damaged(Error("ожидался объект JSON")));
  return std::move(*object);
}

std::string writeJSONObject(const json::Object& object) {
  return json::writeSettings(json::Value(object));
}

ErrorOr<json::Object> readJSONFile(std::string_view path) {
  ErrorOr<std::string> data = readFile(path);
  if (!data) {
    if (!Is(data.error(), ErrNotExist())) return Fail(data.error());
    data = std::string();
  }
  ErrorOr<json::Object> object = readJSONObject(*data);
  if (!object) return Fail(Wrap(path, object.error()));
  return object;
}

Status writeJSONFile2(std::string_view path, const json::Object& object) {
  return WriteFileAtomic(path, writeJSONObject(object));
}

// Through a temporary file too: a run killed while writing a manifest must leave it whole or
// absent, never empty. The temporary file is made owner-only, so the record stays so.
Status writeJSONFile(std::string_view path, const json::Value& record) {
  return WriteFileAtomic(path, json::writeRecord(record));
}

std::string newUUID() {
  uint8_t b[16];
  randomBytes(b);
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  b[8] = (b[8] & 0x3F) | 0x80;  // the standard variant
  std::string hex;
  for (uint8_t byte : b) hex += fmt::format("{:02x}", byte);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace trovane
