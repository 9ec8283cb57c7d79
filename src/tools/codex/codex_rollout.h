// The first line of a Codex rollout file names the provider that the thread belongs to; moving a
// thread rewrites that name in place. Reasoning and compacted history in a rollout are sealed
// for the account that made them, and no other account's requests may carry them, so moving a
// thread also takes out the lines that carry them. Pure code, apart from the chat store, so that
// it is tested and fuzzed on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovane {

// The rollout file's bytes with `provider` named in the first line's "model_provider" member;
// nullopt when the first line has no such member or already names `provider`. Everything else,
// the first line's other bytes included, stays as it is.
std::optional<std::string> rolloutWithProvider(std::string_view data, std::string_view provider);

// What content sealed for an account a rollout line carries: none; a reasoning item; or history
// the model is given back, compacted history above all, whose earlier lines Codex then replays.
enum class SealedLine : char { none, reasoning, history };
// A line (without its LF) of a rollout: only a response item or compacted history that holds a
// non-empty "encrypted_content" text counts as sealed.
SealedLine sealedLine(std::string_view line);

// A line that a move took out of a rollout file.
struct RemovedLine {
  size_t number = 0;  // its line number (from 1) in the file before the move
  std::string text;   // its bytes, without the LF
  SealedLine kind = SealedLine::reasoning;
  bool operator==(const RemovedLine&) const = default;
};

struct RolloutMove {
  std::string data;  // the file's new bytes
  std::vector<RemovedLine> removed;
};

// The rollout file's bytes for its thread's move to `provider`: the first line names it (as
// rolloutWithProvider does), and every later sealed line is taken out, with its LF; every other
// byte stays. nullopt when the first line already names `provider` (the file was moved there
// before, or made there), or when there is neither a provider to name nor a line to take out.
std::optional<RolloutMove> rolloutMovedTo(std::string_view data, std::string_view provider);

}  // namespace trovane
