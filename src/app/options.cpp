#include "app/options.h"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <variant>

#include "setup/endpoints.h"
#include "tools/table.h"

namespace trovane {

namespace {

// One option: its name, the field it sets (a switch or a text) and its line in the usage text.
struct OptionRule {
  std::string_view name;
  std::variant<bool CommandLine::*, std::string CommandLine::*> field;
  std::string help;
  bool choices = false;  // the help goes on with the table's choices
};

// The ids of the rows one picks on their own, as "a, b or c".
std::string choiceList(const Targets& targets) {
  std::vector<const Target*> rows = targets.choices();
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += i + 1 == rows.size() ? " or " : ", ";
    out += rows[i]->id;
  }
  return out;
}

std::span<const OptionRule> optionTable() {
  static const OptionRule table[] = {
      {"cli", &CommandLine::cli, "run without the window and print the log"},
      {"key", &CommandLine::key, fmt::format("the {} key", kKeyPrefix)},
      {"restore", &CommandLine::restore, "put OpenCode's config back as it was (with --cli)"},
      {"auto", &CommandLine::autoStart, "start configuring as soon as the window opens"},
      {"api", &CommandLine::api, fmt::format("gateway address (default {})", kPrimaryGateway)},
      {"no-test", &CommandLine::noTest, "skip the test request"},
      {"chats", &CommandLine::chats,
       "only move Codex chats: key (subscription -> trovane) or sub (back); Codex must be "
       "closed"},
      {"app", &CommandLine::app, "what to set up: ", true},
      {"classic", &CommandLine::classic, "the plain window instead of the WebView2 one"},
      {"with-cli", &CommandLine::withCLI,
       "also install OpenCode for the terminal (ticks the box in the window)"},
      {"updated", &CommandLine::updated, "started by a self-update"},
  };
  return table;
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return std::nullopt;
}

ParsedCommandLine failure(const std::string& problem) {
  return {.exitCode = 2, .message = problem + "\n" + usageText()};
}

}  // namespace

std::string usageText() {
  return usageText(*DefaultTargets());
}

std::string usageText(const Targets& targets) {
  std::string out = "Использование: trovane-setup [параметры]\n";
  for (const auto& rule : optionTable()) {
    bool isText = std::holds_alternative<std::string CommandLine::*>(rule.field);
    out += fmt::format("  -{}{}\n    \t{}{}\n", rule.name, isText ? " text" : "", rule.help,
                       rule.choices ? choiceList(targets) : "");
  }
  return out;
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first argument that is not an option ends the options; "--" ends them too.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view name = arg.substr(1);
    if (name.starts_with("-")) {
      name.remove_prefix(1);
      if (name.empty()) break;
    }
    if (name.empty() || name.starts_with("-") || name.starts_with("="))
      return failure(fmt::format("неверно записан параметр: {}", arg));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionRule* rule = nullptr;
    for (const auto& r : optionTable())
      if (r.name == name) rule = &r;
    if (!rule) {
      if (name == "h" || name == "help") return {.exitCode = 0, .message = usageText()};
      return failure(fmt::format("неизвестный параметр: -{}", name));
    }
    if (auto* flag = std::get_if<bool CommandLine::*>(&rule->field)) {
      std::optional<bool> b = value ? parseBool(*value) : true;
      if (!b) return failure(fmt::format("неверное значение {} у параметра -{}", *value, name));
      line.*(*flag) = *b;
      continue;
    }
    auto text = std::get<std::string CommandLine::*>(rule->field);
    if (!value) {
      if (i + 1 >= args.size()) return failure(fmt::format("у параметра -{} нет значения", name));
      value = args[++i];
    }
    line.*text = std::string(*value);
  }
  return {.line = line};
}

}  // namespace trovane
