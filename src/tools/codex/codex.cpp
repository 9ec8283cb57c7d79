/*
 * Edits the text of Codex's config.toml line by line, without a full TOML parser, so the user's
 * other lines, comments and order survive. ApplyCodex drops the program's own keys and tables and
 * writes them anew; RevertCodex merges the current file with the earlier one; the remaining
 * functions read the provider and the key back. The text is split into lines with plain LF,
 * edited, and given the file's own line ends as the last step. ApplyCodex and RevertCodex only
 * return text, and saving it is up to the caller.
 */
#include "tools/codex/codex.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "os/env.h"
#include "os/files.h"

namespace trovane {

namespace {

// The top-level keys the program sets, and on restore takes back from the earlier file.
constexpr std::array<std::string_view, 4> kManagedKeys = {"model", "model_provider", "sandbox_mode",
                                                          "approval_policy"};
// Written without brackets, because it is compared with what headerName returns.
constexpr std::string_view kProviderTable = "model_providers.trovane";
constexpr std::string_view kWindowsLine = "sandbox = \"unelevated\"";

bool isManagedKey(std::string_view key) {
  return std::ranges::find(kManagedKeys, key) != kManagedKeys.end();
}

// The file's lines: a byte order mark dropped, CR LF read as LF. Carriage returns that end a
// line are all dropped, not only the one before LF: kept, they would be written back before a
// line break and read as a CR LF the next time. The editor builds its text with LF, and
// `withLineEndsOf` then gives it the file's own line ends.
std::vector<std::string> codexLines(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::vector<std::string> lines;
  // The bound includes data.size(), so a final line break yields one more empty line: "a\n" gives
  // "a" and "", and empty data gives a single empty line. joinLines turns these back into the same
  // text.
  for (size_t at = 0; at <= data.size();) {
    size_t end = std::min(data.find('\n', at), data.size());
    std::string_view line = data.substr(at, end - at);
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

// Indented headers count, and so do array tables, which begin with "[[".
bool isHeader(std::string_view line) {
  return trimSpace(line).starts_with('[');
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string_view trimLF(std::string_view s) {
  return trimChars(s, "\n");
}

std::string erase(std::string_view s, std::string_view chars) {
  std::string out;
  for (char c : s)
    if (chars.find(c) == std::string_view::npos) out += c;
  return out;
}

template <typename Lines>
std::string joinLines(const Lines& lines) {
  std::string out;
  bool first = true;
  for (const auto& line : lines) {
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

// The text after the first "=", white space trimmed.
std::string_view valueOf(std::string_view line) {
  size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view() : trimSpace(line.substr(eq + 1));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `n` hex digits at s[i]; -1 when they are not there.
long hexDigits(std::string_view s, size_t i, size_t n) {
  // Checked before any digit is read, so an escape cut off by the end of the value gives -1 and
  // not a read past it.
  if (i + n > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = hexValue(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// What may follow a string value on its line: nothing or a comment.
bool onlyComment(std::string_view rest) {
  rest = trimSpace(rest);
  return rest.empty() || rest.starts_with('#');
}

// Expects s[0] to be the opening quote. Gives nothing for an unknown escape, a line break, a
// missing closing quote, or text other than a comment after it.
std::optional<std::string> unquoteBasic(std::string_view s) {
  std::string out;
  for (size_t i = 1; i < s.size();) {
    char c = s[i];
    if (c == '"') return onlyComment(s.substr(i + 1)) ? std::optional(out) : std::nullopt;
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    i += 2;
    long cp = -1;
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'e':
        out += '\x1b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        cp = hexDigits(s, i, 2), i += 2;
        break;
      case 'u':
        cp = hexDigits(s, i, 4), i += 4;
        break;
      case 'U':
        cp = hexDigits(s, i, 8), i += 8;
        break;
      default:
        return std::nullopt;
    }
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    appendUTF8(out, static_cast<char32_t>(cp));
  }
  return std::nullopt;  // no closing quote
}

// A literal string: everything up to the closing mark as it stands.
std::optional<std::string> unquoteLiteral(std::string_view s, char mark) {
  size_t end = s.find(mark, 1);
  if (end == std::string_view::npos || !onlyComment(s.substr(end + 1))) return std::nullopt;
  std::string_view inner = s.substr(1, end - 1);
  if (inner.find('\n') != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

}  // namespace

// CODEX_HOME takes the place of the whole folder, not of its parent. A value of white space alone
// counts as unset.
std::string CodexHome(std::string_view home) {
  std::string own(trimSpace(getEnv("CODEX_HOME")));
  if (!own.empty()) return own;
  return joinPath(home, ".codex");
}

std::string CodexConfigFile(std::string_view home) {
  return joinPath(CodexHome(home), "config.toml");
}

// Writes a basic TOML string, quotes included, that stays on one line whatever the input holds,
// since line breaks are escaped.
std::string tomlQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeUTF8(s, i);
    i += len;
    // TOML files are UTF-8 through and through; a stray byte cannot be written at all.
    if (cp < 0) cp = 0xFFFD;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // TOML knows no \a, \v or \x: every other invisible character goes as a \u escape, which
    // Codex reads back as the same character.
    if (isPrintable(cp)) {
      appendUTF8(out, cp);
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> tomlUnquote(std::string_view value) {
  value = trimSpace(value);
  // Tested first, because multi-line strings begin with the same marks as ordinary ones. Bare
  // values such as numbers end in the last return and give nothing too.
  if (value.starts_with("\"\"\"") || value.starts_with("'''")) return std::nullopt;
  if (value.starts_with('"')) return unquoteBasic(value);
  if (value.starts_with('\'') || value.starts_with('`')) return unquoteLiteral(value, value[0]);
  return std::nullopt;
}

// Gives an empty name for comments and for lines without "=", so these never match a managed key.
// Quotes around the name are taken off: "model" in quotes equals plain model.
std::string tomlKey(std::string_view line) {
  std::string_view t = trimSpace(line);
  size_t eq = t.find('=');
  if (t.starts_with('#') || eq == std::string_view::npos) return {};
  return std::string(trimChars(trimSpace(t.substr(0, eq)), "\""));
}

// Brings the spellings of one table to a single form: [ "model_providers"."trovane" ] gives
// model_providers.trovane.
std::string headerName(std::string_view header) {
  return erase(trimChars(trimSpace(header), "[] \t"), "\" ");
}

std::string tableName(const std::vector<std::string>& table) {
  return table.empty() ? std::string() : headerName(table.front());
}

// Subtables belong to their provider: model_providers.trovane.x matches, while
// model_providers.trovane2 does not, because the character after the name must be a dot.
bool isOurCodexTable(std::string_view header) {
  std::string name = headerName(header);
  for (std::string_view ours : {kProviderTable, std::string_view("model_providers.api")})
    if (name == ours ||
        (name.starts_with(ours) && name.size() > ours.size() && name[ours.size()] == '.'))
      return true;
  return false;
}

// True only for a table that holds the one line ApplyCodex adds, whatever its spaces. Blank lines
// and comments are passed over, but another setting makes it the user's table, which the revert
// must keep.
bool isOurWindowsTable(const std::vector<std::string>& table) {
  if (tableName(table) != "windows") return false;
  int ours = 0;
  for (size_t i = 1; i < table.size(); ++i) {
    std::string_view t = trimSpace(table[i]);
    if (t.empty() || t.starts_with('#')) continue;
    if (erase(table[i], " ") != "sandbox=\"unelevated\"") return false;
    ++ours;
  }
  return ours == 1;
}

// Lines before the first header go to `head`. Each table starts with its header line and so is
// never empty, which the callers of table.front() rely on.
TOMLParts splitTOML(std::string_view data) {
  TOMLParts parts;
  for (std::string& line : codexLines(data)) {
    if (isHeader(line)) {
      parts.tables.emplace_back();
    }
    (parts.tables.empty() ? parts.head : parts.tables.back()).push_back(std::move(line));
  }
  return parts;
}

// The first line break of `file` decides for the whole text. Expects `text` to hold LF alone: a CR
// already before an LF would be doubled.
std::string withLineEndsOf(std::string text, std::string_view file) {
  size_t lf = file.find('\n');
  if (lf == std::string_view::npos || lf == 0 || file[lf - 1] != '\r') return text;
  std::string out;
  out.reserve(text.size() + static_cast<size_t>(std::ranges::count(text, '\n')));
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The managed keys are written first because in TOML a key after a header belongs to that table.
// Running it again on its own output replaces the earlier block and does not add a second one.
std::string ApplyCodex(std::string_view current, std::string_view base, std::string_view key,
                       std::string_view model) {
  bool inOurTable = false, topLevel = true, hasWindows = false;
  std::vector<std::string> kept;
  for (std::string& line : codexLines(current)) {
    if (isHeader(line)) {
      // Set anew at each header, so the dropping ends at the next table that is not ours.
      inOurTable = isOurCodexTable(line);
      // Inner spaces count here: "[win dows]" is not the windows table.
      if (erase(trimChars(trimSpace(line), "[] \t"), "\"") == "windows") hasWindows = true;
      topLevel = false;
    }
    // Only top-level keys are dropped: a `model` inside one of the user's tables is a different
    // setting and stays.
    if (inOurTable || (topLevel && isManagedKey(tomlKey(line)))) continue;
    kept.push_back(std::move(line));
  }
  std::string joined = joinLines(kept);
  // Trimming the outer line breaks keeps blank lines from piling up with each run. The view points
  // into `joined`, which has to live until it is copied.
  std::string_view keptText = trimLF(joined);

  std::string out;
  out += "model = " + tomlQuote(model) + "\n";
  out += "model_provider = \"trovane\"\n";
  out += "sandbox_mode = \"danger-full-access\"\n";
  out += "approval_policy = \"never\"\n\n";
  if (!keptText.empty()) {
    out += keptText;
    out += "\n\n";
  }
  // A windows table that is already there stays as the user has it, whatever its sandbox value; a
  // second one would define the same table twice, which TOML forbids.
  if (!hasWindows) out += "[windows]\n" + std::string(kWindowsLine) + "\n\n";
  out += "[" + std::string(kProviderTable) + "]\n";
  out += "name = \"trovane\"\n";
  // The path is added here, so `base` comes without it: "host" is written as "host/v1".
  out += "base_url = " + tomlQuote(std::string(base) + "/v1") + "\n";
  out += "wire_api = \"responses\"\n";
  out += "experimental_bearer_token = " + tomlQuote(key) + "\n";
  return withLineEndsOf(std::move(out), current);
}

// Takes the managed keys and our provider tables from the earlier file and everything else from
// the current one, so edits the user made after the setup are not lost.
RevertedCodex RevertCodex(std::string_view current, std::string_view earlier, bool earlierExisted) {
  TOMLParts now = splitTOML(current);
  TOMLParts before = splitTOML(earlier);
  bool earlierWindows = std::ranges::any_of(
      before.tables, [](const auto& table) { return tableName(table) == "windows"; });

  std::vector<std::string> head;
  // The earlier lines are copied whole, with any comment at their end. A managed key the earlier
  // file lacked simply disappears.
  for (const std::string& line : before.head)
    if (isManagedKey(tomlKey(line))) head.push_back(line);
  for (const std::string& line : now.head)
    if (!isManagedKey(tomlKey(line))) head.push_back(line);

  // Holds pointers into `now` and `before`, so neither may change until the text is built.
  std::vector<const std::vector<std::string>*> tables;
  for (const auto& table : now.tables) {
    if (isOurCodexTable(table.front())) continue;
    // The windows table goes only when the earlier file had none and it still looks as ApplyCodex
    // wrote it.
    if (!earlierWindows && isOurWindowsTable(table)) continue;
    tables.push_back(&table);
  }
  // Provider tables of ours that were there before the setup come back, placed after the user's
  // current tables.
  for (const auto& table : before.tables)
    if (isOurCodexTable(table.front())) tables.push_back(&table);

  std::string out;
  std::string headText = joinLines(head);
  if (std::string_view h = trimLF(headText); !h.empty()) {
    out += h;
    out += "\n\n";
  }
  for (const auto* table : tables) {
    std::string text = joinLines(*table);
    out += trimLF(text);
    out += "\n\n";
  }
  std::string_view rest = out;
  while (rest.ends_with('\n')) rest.remove_suffix(1);
  // With nothing left, the file is to be removed only if there was none before the setup;
  // otherwise it stays as an empty file.
  if (rest.empty()) return {.data = {}, .remove = !earlierExisted};
  // The file being replaced decides the line ends; when it has no line break, the earlier one.
  std::string_view like = current.find('\n') != std::string_view::npos ? current : earlier;
  return {.data = withLineEndsOf(std::string(rest) + "\n", like), .remove = false};
}

// Reads the first model_provider line of the head. A quoted value ends at its own kind of quote
// and a bare one at "#", so a comment after the value does not get into the name.
std::string activeProvider(const TOMLParts& parts) {
  for (const std::string& line : parts.head) {
    if (tomlKey(line) != "model_provider") continue;
    std::string_view v = valueOf(line);
    if (v.starts_with('"') || v.starts_with('\'')) {
      std::string_view rest = v.substr(1);
      return std::string(rest.substr(0, rest.find(v[0])));
    }
    return std::string(trimSpace(v.substr(0, v.find('#'))));
  }
  return {};
}

CodexState codexStateOf(std::string_view data) {
  TOMLParts parts = splitTOML(data);
  std::string provider = activeProvider(parts);
  CodexState state;
  // No provider at all counts the same as "openai". Any name other than that and kCodexProvider is
  // "other".
  state.channel = provider.empty() || provider == "openai" ? "sub"
                  : provider == kCodexProvider             ? "key"
                                                           : "other";
  // Independent of the channel: our table can still be in the file while another provider is the
  // active one.
  state.hasKey = std::ranges::any_of(
      parts.tables, [](const auto& table) { return tableName(table) == kProviderTable; });
  return state;
}

CodexState ReadCodexState(std::string_view home) {
  // A file that cannot be read is treated as an empty one, which gives the channel "sub" and no
  // key.
  auto data = readFile(CodexConfigFile(home));
  return codexStateOf(data ? *data : std::string());
}

// Needs the exact table name, so subtables are skipped. The loop over lines begins at 1 to pass
// the header, and a token that cannot be unquoted comes back as empty text.
std::string codexKeyToken(std::string_view data) {
  for (const auto& table : splitTOML(data).tables) {
    if (tableName(table) != kProviderTable) continue;
    for (size_t i = 1; i < table.size(); ++i)
      if (tomlKey(table[i]) == "experimental_bearer_token")
        return tomlUnquote(valueOf(table[i])).value_or("");
  }
  return {};
}

bool CodexConnected(std::string_view home) {
  auto data = readFile(CodexConfigFile(home));
  if (!data) return false;
  // Searches the head alone, as the same key inside a table does not choose the provider, and
  // looks for the name in double quotes, the way ApplyCodex writes it.
  for (const std::string& line : splitTOML(*data).head)
    if (tomlKey(line) == "model_provider" && line.find("\"trovane\"") != std::string::npos)
      return true;
  return false;
}

}  // namespace trovane
