// Codex's settings file, config.toml: a line editor that points Codex at the gateway and takes
// it out again, and the readers that tell the front ends what the file selects.
//
// The editor never parses TOML values. It works on whole lines: top-level `key = value` lines
// and tables (a header and the lines under it). Every line that is not the program's own is
// carried over byte for byte, so a switch never loses a setting of the user's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovane {

// The backup store's name for Codex's settings, shared by the Codex and ChatGPT rows.
inline constexpr std::string_view kCodexBackup = "codex";

// The gateway's provider name in Codex's settings.
inline constexpr std::string_view kCodexProvider = "trovane";

// CODEX_HOME when set (trimmed), else ".codex" in the user's home.
std::string CodexHome(std::string_view home);
std::string CodexConfigFile(std::string_view home);

// `text`, written with LF, given the line ends of `file`: CR LF throughout when the first line of
// `file` ends with CR LF (as Notepad saves it), else as it is. A new file gets LF.
std::string withLineEndsOf(std::string text, std::string_view file);

// The file's lines with the gateway selected: the four managed top-level keys first, the user's
// lines after them, a windows table when the file has none, and the gateway's provider table.
std::string ApplyCodex(std::string_view current, std::string_view base, std::string_view key,
                       std::string_view model);

struct RevertedCodex {
  std::string data;
  bool remove = false;  // the file did not exist before and nothing of the user's is left
};
// Takes the gateway out again: the managed keys and the gateway's tables come from `earlier`,
// the file as it was before the program first changed it; everything else stays as it is now.
RevertedCodex RevertCodex(std::string_view current, std::string_view earlier, bool earlierExisted);

struct CodexState {
  std::string channel = "sub";  // "key" (the gateway), "sub" (Codex's own default) or "other"
  bool hasKey = false;          // the gateway's provider table is present
  bool operator==(const CodexState&) const = default;
};
// The state of the settings file; a missing or unreadable file reads as ("sub", false).
CodexState ReadCodexState(std::string_view home);
CodexState codexStateOf(std::string_view data);
// Whether the settings file selects the gateway's provider.
bool CodexConnected(std::string_view home);

struct TOMLParts {
  std::vector<std::string> head;                 // lines before the first table header
  std::vector<std::vector<std::string>> tables;  // each a header and the lines under it
};
// The file's lines (byte order mark dropped, CR LF as LF) split into head and tables.
TOMLParts splitTOML(std::string_view data);
// The value of the top-level model_provider line, unquoted; empty when there is none.
std::string activeProvider(const TOMLParts& parts);
// The key stored in the gateway's provider table; empty when there is none or it is unreadable.
std::string codexKeyToken(std::string_view data);

// The key of a line: empty for comments and lines without "=".
std::string tomlKey(std::string_view line);
// The normalised name of a header line: brackets, double quotes and spaces taken out.
std::string headerName(std::string_view header);
// The normalised name of a table (its header's).
std::string tableName(const std::vector<std::string>& table);
// A gateway provider table: model_providers.trovane or model_providers.api, or one inside them.
bool isOurCodexTable(std::string_view header);
// A windows table holding nothing but the line the program writes.
bool isOurWindowsTable(const std::vector<std::string>& table);

// A TOML basic string: escapes for '"', '\' and characters that would not show as themselves.
std::string tomlQuote(std::string_view s);
// The inverse for a value as written in the file (basic or literal string, optionally followed
// by a comment); nothing when it does not read as one string.
std::optional<std::string> tomlUnquote(std::string_view value);

}  // namespace trovane
