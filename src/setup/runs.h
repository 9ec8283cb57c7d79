// The runs the front ends can start, by target. Targets whose runs are not built yet answer
// with an honest error.
#pragma once

#include <string>
#include <string_view>

#include "setup/contract.h"

namespace trovane {

struct AppRuns {
  ConfigureRun configure;
  RestoreRun restore;
  bool chatGPT = false;  // the ChatGPT installer takes the Codex installer's place
};

// The runs for the --app value; unknown values mean OpenCode. Compared exactly.
const AppRuns& RunsForApp(std::string_view app);

// Puts this platform's installers into a run's options; they share the one download client.
void EquipOptions(Options& options, std::string_view app, std::shared_ptr<http::Client> download);

struct ChatMove {
  int count = 0;
  std::string databaseCopy;
};

// Moves Codex chats to the gateway (toGateway) or back to the subscription, keeping a copy of
// the chat database in `copyDir`.
ErrorOr<ChatMove> MoveChats(const std::string& home, const std::string& copyDir, bool toGateway,
                            Reporter& reporter);

}  // namespace trovane
