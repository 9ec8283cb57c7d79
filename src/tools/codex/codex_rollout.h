// The first line of a Codex rollout file names the provider that the thread belongs to; moving a
// thread rewrites that name in place. Pure code, apart from the chat store, so that it is tested
// and fuzzed on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovane {

// The rollout file's bytes with `provider` named in the first line's "model_provider" member;
// nullopt when the first line has no such member or already names `provider`. Everything else,
// the first line's other bytes included, stays as it is.
std::optional<std::string> rolloutWithProvider(std::string_view data, std::string_view provider);

}  // namespace trovane
