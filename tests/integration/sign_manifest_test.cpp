// The release tool: it refuses a version the program would never install, and warns when its
// key is not the one this build checks manifests against.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"
#include "os/env.h"
#include "os/files.h"
#include "setup/update.h"
#include "subprocess.h"

namespace trovane::testing {
namespace {

namespace fs = std::filesystem;

std::string signManifestPath() {
  fs::path build = pathFromUTF8(selfPath()).parent_path().parent_path();
  return pathToUTF8(build / "tools" / "sign-manifest" / "sign-manifest");
}

TEST(SignManifest, RefusesUninstallableVersionsAndWarnsOfAForeignKey) {
  TempDir tmp;
  std::string tool = signManifestPath(), key = joinPath(tmp.str(), "key");
  std::string exe = joinPath(tmp.str(), "trovane-setup.exe"), out = joinPath(tmp.str(), "m.json");
  ASSERT_TRUE(writeFile(exe, "MZ program"));
  ProcessResult made = runProcess(tool, {"keygen", key}, {});
  ASSERT_EQ(made.exitCode, 0) << made.err;

  for (const char* version : {"1.2.", "1.x", "1.2.3/x", "1.2.3 beta"}) {
    ProcessResult r =
        runProcess(tool, {"sign", "--key", key, "--version", version, "--out", out, exe}, {});
    EXPECT_EQ(r.exitCode, 1) << version;
    EXPECT_NE(r.err.find("cannot be installed by the program"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(pathFromUTF8(out))) << version;
  }

  // A key of its own: signed, with a warning that this build's programs will refuse it.
  ProcessResult r =
      runProcess(tool, {"sign", "--key", key, "--version", "0.1.11", "--out", out, exe}, {});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string pub(trimSpace(made.out));
  EXPECT_NE(r.err.find("warning: this key's public key is " + pub + ","), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(std::string(updatePublicKey())), std::string::npos) << r.err;
  auto m = decodeManifest(readFile(out).value_or(""));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(Verify(*m, base64Decode(pub).value_or("")));
}

}  // namespace
}  // namespace trovane::testing
