// A Codex home for the chat benchmarks: a state database and rollout files laid out as Codex
// lays them out (sessions/YYYY/MM/DD), with chats that look like real ones.
#pragma once

#include <string>

#include "base/error.h"

namespace trovane::bench {

struct CodexChats {
  size_t threads = 20000;
  size_t firstLineBytes = 20 * 1024;  // Codex's session record, long instructions in it
  size_t turns = 4;                   // per turn: reasoning, a tool call, its output, an answer
  size_t itemBytes = 2000;            // the size of each of those
};

struct CodexHome {
  size_t fileBytes = 0;  // the size of each rollout file
  size_t sealed = 0;     // the reasoning items of each file sealed for the account
};

// Fills `home` with the state database and the rollout files, every thread on "openai". Every
// other reasoning item is sealed; the others carry only a summary.
ErrorOr<CodexHome> makeCodexHome(const std::string& home, const CodexChats& chats);

}  // namespace trovane::bench
