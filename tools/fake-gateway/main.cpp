// The fake gateway as a program of its own, for demos and browser tests: serves the gateway's
// requests on 127.0.0.1 until it gets SIGINT or SIGTERM.
#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fake_gateway.h"

namespace {

using trovane::testing::FakeGateway;
using trovane::testing::FakeGatewayOptions;
using trovane::testing::gatewayModeFromName;
using trovane::testing::gatewayModeNames;

// Help goes to stdout and a usage error to stderr, so the caller picks the stream. The list of
// modes is taken from gatewayModeNames() at run time.
void usage(FILE* to) {
  fmt::print(to,
             "usage: fake-gateway [--port N] [--key KEY] [--models id,id,...] [--reply TEXT] "
             "[--mode MODE] [--delay MS] [--seal on|off]\n"
             "  --port    port on 127.0.0.1 (default: any free port)\n"
             "  --key     the only key accepted (default: any)\n"
             "  --models  the ids that /v1/models lists\n"
             "  --reply   the assistant's answer to every chat request (default OK)\n"
             "  --mode    {}\n"
             "  --delay   how long the slow mode waits, in milliseconds (default 2000)\n"
             "  --seal    on (default): streamed Responses answers carry reasoning sealed for the "
             "key,\n"
             "            and content sealed for another key is refused with 400, as the real "
             "API does\n"
             "The mode of a running fake changes with: curl -d MODE "
             "'http://127.0.0.1:PORT/_fake/mode?delay=MS'\n",
             fmt::join(gatewayModeNames(), ", "));
}

// Empty items are dropped: "a,,b," gives "a" and "b", and an empty string gives an empty list.
std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t comma = s.find(',');
    if (comma != 0) out.emplace_back(s.substr(0, comma));
    // This must come before the remove_prefix: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would not end.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  FakeGatewayOptions options{.control = true};
  // Mode and delay are kept apart from the options because they are applied with setMode once the
  // gateway exists.
  auto mode = trovane::testing::GatewayMode::Normal;
  long delay = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    // Apart from help, each option takes a value, so an option in last place is a usage error.
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    std::string_view value = argv[++i];
    if (arg == "--port") {
      // The copy supplies the terminating NUL that atoi needs and a string_view does not promise.
      options.port = std::atoi(std::string(value).c_str());
    } else if (arg == "--key") {
      options.key = value;
    } else if (arg == "--models") {
      options.models = splitCommas(value);
    } else if (arg == "--reply") {
      options.reply = value;
    } else if (arg == "--delay") {
      delay = std::atol(std::string(value).c_str());
    } else if (arg == "--seal" && (value == "on" || value == "off")) {
      // Any value but on or off fails the condition above and ends in the usage error, as an
      // unknown mode name does.
      options.seal = value == "on";
    } else if (arg == "--mode" && gatewayModeFromName(value)) {
      mode = *gatewayModeFromName(value);
    } else {
      usage(stderr);
      return 2;
    }
  }

  // Signals are taken by sigwait below, never by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // sigwait needs these signals blocked. Blocking them before the gateway is built matters too,
  // since a new thread inherits the mask of the one that creates it; a thread with SIGINT
  // unblocked could take the signal and end the process.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    FakeGateway gateway(options);
    // The mode is set before the address is printed, so a client that waits for that line meets
    // the chosen mode from its first request.
    gateway.setMode(mode, std::chrono::milliseconds(delay));
    fmt::print("fake gateway listening on {}\n", gateway.base());
    // Into a pipe stdout is fully buffered, and main is about to block; without the flush a script
    // waiting for the address would not see it.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
  } catch (const std::exception& e) {
    fmt::print(stderr, "fake-gateway: {}\n", e.what());
    return 1;
  }
  return 0;
}
