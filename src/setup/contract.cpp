#include "setup/contract.h"

namespace trovane {

std::string Lines::Product() const {
  if (!Other.empty()) return "Модели по вашему ключу";
  if (HasClaude() && HasGPT()) return "Claude + ChatGPT";
  if (HasClaude()) return "Claude";
  if (HasGPT()) return "ChatGPT";
  return {};
}

}  // namespace trovane
