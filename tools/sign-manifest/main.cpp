// The release side of the self-update: makes the signing key pair and signs the manifest
// (trovane-setup.json) that the site publishes beside the executable. The private key stays
// in a file of its own, outside any repository; the program carries only the public key.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "os/files.h"
#include "setup/update.h"

namespace {

using namespace trovane;

void usage(FILE* to) {
  fmt::print(
      to,
      "usage:\n"
      "  sign-manifest keygen PRIVATE_KEY_FILE\n"
      "      makes a new key pair; the private key goes to the new file (owner-only, never\n"
      "      overwritten), the public key is printed for TROVANE_UPDATE_PUBLIC_KEY\n"
      "  sign-manifest public PRIVATE_KEY_FILE\n"
      "      prints the public key of a private key file\n"
      "  sign-manifest sign --key PRIVATE_KEY_FILE --version VERSION [--notes TEXT]\n"
      "                     [--out FILE] EXECUTABLE\n"
      "      writes the signed manifest for EXECUTABLE to FILE (default: standard output)\n");
}

int fail(const std::string& text) {
  fmt::print(stderr, "sign-manifest: {}\n", text);
  return 1;
}

// TRY hands a read error straight back to the caller; text that does not decode as a key gets an
// error naming the path.
ErrorOr<std::string> readSeed(const std::string& path) {
  std::string text = TRY(readFile(path));
  auto seed = ed25519SeedFromText(text);
  if (!seed) return Fail(Error(fmt::format("{} is not a private key file", path)));
  return *seed;
}

int keygen(const std::string& path) {
  auto pair = ed25519Generate();
  if (!pair) return fail(pair.error().text());
  // The private key is stored before the public key is printed, so a printed public key has its
  // private half on disk. If the file cannot be created, nothing goes to stdout.
  if (auto st = writeNewFile(path, ed25519SeedText(pair->seed), 0600); !st)
    return fail(st.error().text());
  fmt::print("{}\n", base64Encode(pair->publicKey));
  return 0;
}

int publicKey(const std::string& path) {
  auto seed = readSeed(path);
  if (!seed) return fail(seed.error().text());
  auto pub = ed25519PublicKey(*seed);
  if (!pub) return fail(pub.error().text());
  fmt::print("{}\n", base64Encode(*pub));
  return 0;
}

// Works in a fixed order: parse, check the version, read key and executable, sign, verify, and
// only then write. A failure at any earlier step leaves the output untouched.
int sign(const std::vector<std::string>& args) {
  std::string keyFile, version, notes, out, exe;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option without its value matches none of the option branches, and its leading "--" keeps
    // it from being taken as the executable, so "sign --key" ends in the usage error.
    bool hasValue = i + 1 < args.size();
    if (a == "--key" && hasValue) {
      keyFile = args[++i];
    } else if (a == "--version" && hasValue) {
      version = args[++i];
    } else if (a == "--notes" && hasValue) {
      notes = args[++i];
    } else if (a == "--out" && hasValue) {
      // The executable may stand anywhere among the options, but only once: with exe already set,
      // a second plain argument falls through to the usage error.
      out = args[++i];
    } else if (!a.starts_with("--") && exe.empty()) {
      exe = a;
    } else {
      usage(stderr);
      return 2;
    }
  }
  // Notes and output file are optional: empty notes are signed as they are, and an empty output
  // name means standard output.
  if (keyFile.empty() || version.empty() || exe.empty()) {
    usage(stderr);
    return 2;
  }
  // The program would silently never install a version it cannot read or name a file after.
  if (!installableVersion(version))
    return fail(fmt::format(
        "version {} cannot be installed by the program: use numbers such as 1.2.3, optionally "
        "followed by -text (letters, digits and . - + _)",
        quote(version)));
  auto seed = readSeed(keyFile);
  if (!seed) return fail(seed.error().text());
  auto bytes = readFile(exe);
  if (!bytes) return fail(bytes.error().text());
  auto manifest = SignManifest(*seed, version, notes, *bytes);
  if (!manifest) return fail(manifest.error().text());
  // The program checks every manifest it fetches; this one is checked before it goes out.
  auto pub = ed25519PublicKey(*seed);
  if (!pub) return fail(pub.error().text());
  // Verifies with the public key derived from the same seed, so this shows that the manifest and
  // its signature agree, not that installed programs accept the key. The next check covers that.
  if (auto ok = Verify(*manifest, *pub); !ok) return fail(ok.error().text());
  // A mismatch only warns, and the manifest is still written with exit status 0. The warning goes
  // to stderr so that it cannot mix with a manifest sent to stdout.
  if (base64Encode(*pub) != updatePublicKey())
    fmt::print(stderr,
               "sign-manifest: warning: this key's public key is {}, but programs of this build "
               "check updates against {} (TROVANE_UPDATE_PUBLIC_KEY) and will refuse the "
               "manifest\n",
               base64Encode(*pub), updatePublicKey());

  std::string text = json::writeRecord(manifestJSON(*manifest)) + "\n";
  if (out.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  if (auto st = WriteFileAtomic(out, text); !st) return fail(st.error().text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    usage(stderr);
    return 2;
  }
  // The command is copied out before the erase, which shifts the rest down: for "keygen my.key",
  // args[0] is then "my.key".
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "-h" || cmd == "--help") {
    usage(stdout);
    return 0;
  }
  // The argument count is part of the match, so "keygen" with no file or with two falls through to
  // the usage error at the end. The sign command checks its own arguments.
  if (cmd == "keygen" && args.size() == 1) return keygen(args[0]);
  if (cmd == "public" && args.size() == 1) return publicKey(args[0]);
  if (cmd == "sign") return sign(args);
  usage(stderr);
  return 2;
}
