// The ChatGPT app on this computer, with Codex inside. Codex's own tool closes it together with
// the Codex CLI (they share the chats), so the app gets that tool from the table and hands
// closing and the running check to it. Implemented once per platform.
#pragma once

#include <memory>
#include <string_view>

#include "net/http.h"
#include "setup/contract.h"

namespace trovane {

// The installation's kind.
inline const InstallKind kChatGPTKind{"chatgpt"};

// The app, whose Codex is `codex`.
std::shared_ptr<Tool> NewChatGPTTool(std::shared_ptr<http::Client> client,
                                     std::shared_ptr<Tool> codex);
// Whether the app is made for this system.
bool ChatGPTAppHere();

// Opens the app again after Codex closed it; nothing when it is not installed.
Status ReopenChatGPT();

}  // namespace trovane
