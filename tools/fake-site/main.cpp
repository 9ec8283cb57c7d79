// The fake site as a program of its own, for demos and browser tests: serves the usage report
// and, given a private key, a signed update on 127.0.0.1 until it gets SIGINT or SIGTERM.
#include <signal.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "fake_site.h"
#include "os/files.h"

namespace {

using namespace trovane;
using trovane::testing::FakeSite;
using trovane::testing::FakeSiteOptions;
using trovane::testing::SiteUpdate;

void usage(FILE* to) {
  fmt::print(to,
             "usage: fake-site [--port N] [--key KEY] [--usage FILE] [--usage-status N]\n"
             "                 [--usage-type TYPE] [--update-key PRIVATE_KEY_FILE\n"
             "                 --update-exe FILE [--update-version V] [--update-notes TEXT]]\n"
             "  --port            port on 127.0.0.1 (default: any free port)\n"
             "  --key             the only key the report is given for (default: any)\n"
             "  --usage           the report to serve at /u/api/usage (default: a sample)\n"
             "  --usage-status    its status (default 200; 404 shows \"unavailable\")\n"
             "  --usage-type      its content type (default application/json)\n"
             "  --update-key      private key file (sign-manifest keygen) that signs the update\n"
             "  --update-exe      the executable offered at /i/trovane-setup.exe\n"
             "  --update-version  the offered version (default 0.1.11)\n"
             "  --update-notes    the release notes shown with the offer\n");
}

// Returns the exit status 1, so a caller can report and leave with one "return fail(...)". Wrong
// usage exits with 2 instead.
int fail(const std::string& text) {
  fmt::print(stderr, "fake-site: {}\n", text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  FakeSiteOptions options;
  // Status and content type are not part of the options; they are held here until setUsage passes
  // them on together with the report.
  int usageStatus = 200;
  std::string usageType = "application/json", keyFile, exeFile;
  SiteUpdate update;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (arg == "--key") {
      options.key = value;
    } else if (arg == "--usage") {
      // The file is read once, while the arguments are parsed, so an unreadable one ends the
      // program before any server starts, and later edits to it are not picked up.
      auto text = readFile(value);
      if (!text) return fail(text.error().text());
      options.usage = *text;
    } else if (arg == "--usage-status") {
      usageStatus = std::atoi(value.c_str());
    } else if (arg == "--usage-type") {
      usageType = value;
    } else if (arg == "--update-key") {
      keyFile = value;
    } else if (arg == "--update-exe") {
      exeFile = value;
    } else if (arg == "--update-version") {
      update.version = value;
    } else if (arg == "--update-notes") {
      update.notes = value;
    } else {
      usage(stderr);
      return 2;
    }
  }
  // True when just one of the two is given: signing an update takes both the key and the
  // executable. With neither, no update is offered, and a version or notes given alone have no
  // effect.
  if (keyFile.empty() != exeFile.empty()) {
    usage(stderr);
    return 2;
  }
  if (!keyFile.empty()) {
    auto key = readFile(keyFile);
    if (!key) return fail(key.error().text());
    // Reading and decoding fail separately: an unreadable file reports the read error, while a
    // readable one with the wrong content is named as not being a private key file.
    auto seed = ed25519SeedFromText(*key);
    if (!seed) return fail(keyFile + " is not a private key file");
    auto exe = readFile(exeFile);
    if (!exe) return fail(exe.error().text());
    update.seed = *seed;
    update.exe = *exe;
    // The update is copied into the options last, once seed and executable are filled in; version
    // and notes keep their defaults unless the arguments replaced them.
    options.update = update;
  }

  // Signals are taken by sigwait below, never by a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Done before the site is constructed, so that threads started from here on inherit the blocked
  // mask and the signal stays pending for sigwait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    FakeSite site(options);
    // The sample stands in only when no --usage was given. An empty report file still counts as a
    // value and is served empty.
    auto report = options.usage.value_or(trovane::testing::sampleUsageReport());
    site.setUsage(usageStatus, usageType, report);
    fmt::print("fake site listening on {}\n", site.base());
    // Lets a script that reads the address through a pipe see it before main blocks in sigwait.
    std::fflush(stdout);
    int sig = 0;
    // Blocks until a stop signal arrives; leaving the try block then destroys the site before the
    // program returns 0.
    sigwait(&stopSignals, &sig);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
