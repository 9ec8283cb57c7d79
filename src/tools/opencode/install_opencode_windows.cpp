/*
 * Finds, installs, starts and closes OpenCode on Windows. The application is searched for in the
 * registry's uninstall entries and then in folders under LOCALAPPDATA; the CLI on PATH, then in
 * the home folder and npm's folder. Both installs go through downloadAsset, and its result must
 * stay alive until the file has been run or unpacked. Install then searches again to learn where
 * the installer put the program, while InstallCLI chooses the target itself and adds its folder to
 * the user's PATH. Closing looks up process ids by name prefix afresh for each pass and each
 * check.
 */
#include "tools/opencode/install_opencode_windows.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "os/env.h"
#include "os/process.h"
#include "os/registry.h"
#include "os/tempdir.h"
#include "os/win32.h"
#include "setup/download.h"
#include "setup/install_windows.h"
#include "setup/installers.h"
#include "setup/userfolders.h"

namespace trovane {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUninstallKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr std::array<std::string_view, 3> kExeNames = {"OpenCode.exe", "opencode.exe",
                                                       "opencode-desktop.exe"};
constexpr std::array<std::string_view, 4> kProgramFolders = {
    "OpenCode", "opencode", "@opencode-aidesktop", "opencode-desktop"};
constexpr std::string_view kDesktopAsset = "opencode-desktop-win-x64.exe";
constexpr std::string_view kCLIAsset = "opencode-windows-x64.zip";
constexpr std::string_view kCLIBaselineAsset = "opencode-windows-x64-baseline.zip";
// Both "opencode.exe" and "opencode-desktop.exe" start with this, so closing the application also
// closes a CLI session, and a running CLI makes Running true.
constexpr std::string_view kProcessPrefix = "opencode";
constexpr DWORD kAVX2Feature = 40;  // PF_AVX2_INSTRUCTIONS_AVAILABLE

std::string_view trimQuotes(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

std::shared_ptr<http::Client> clientOr(const std::shared_ptr<http::Client>& client) {
  return client ? client : http::NewClient(http::DownloadClientOptions());
}

}  // namespace

std::vector<UninstallRoot> uninstallRoots() {
  return {{HKEY_CURRENT_USER, std::string(kUninstallKey)},
          {HKEY_LOCAL_MACHINE, std::string(kUninstallKey)}};
}

// Turns one uninstall entry into paths to try, without touching the disk. The icon comes first
// because it can name the executable itself, while the install folder has to be combined with each
// known name. For the icon "C:\Apps\OpenCode.exe",0 the first trim removes the opening quote, the
// cut at the comma removes ,0 and the second trim removes the closing quote, leaving
// C:\Apps\OpenCode.exe.
std::vector<std::string> desktopCandidates(std::string_view location, std::string_view icon) {
  std::vector<std::string> out;
  if (!icon.empty()) {
    std::string_view exe = trimQuotes(icon);
    size_t comma = exe.rfind(','), slash = exe.rfind('\\');
    // An icon index (",0") follows the file name; a comma inside a folder name does not.
    if (comma != std::string_view::npos && (slash == std::string_view::npos || comma > slash))
      exe = exe.substr(0, comma);
    // A quoted name keeps its closing quote before the index: "C:\…\OpenCode.exe",0.
    exe = trimQuotes(exe);
    // The lowercase copy serves only the tests below; the candidate keeps its original spelling.
    // It must outlive base, which is a view into it.
    std::string lower = asciiLower(exe);
    size_t sep = lower.find_last_of("\\/");
    std::string_view base = sep == std::string::npos ? std::string_view(lower)
                                                     : std::string_view(lower).substr(sep + 1);
    // An entry's icon may belong to its uninstaller, and accepting that would make Launch start
    // the removal. Only the file name is tested, so a folder with "uninstall" in its name does not
    // rule out a good path.
    if (lower.ends_with(".exe") && base.find("uninstall") == std::string_view::npos)
      out.emplace_back(exe);
  }
  std::string_view folder = trimQuotes(location);
  // An entry with an empty folder must not send the search into the current folder.
  if (!folder.empty())
    for (std::string_view name : kExeNames) out.push_back(joinPath(folder, name));
  return out;
}

// Returns the first candidate that exists as a file, so an entry left behind by a removed copy is
// passed over and the search goes on. Roots are tried in the given order, which lets the current
// user's installation win over a machine-wide one when the list comes from uninstallRoots.
std::optional<std::string> findDesktopIn(std::span<const UninstallRoot> roots,
                                         const std::string& localAppData) {
  for (const auto& root : roots) {
    std::vector<std::string> names;
    {
      auto key = win::openKey(root.hive, root.path, KEY_READ);
      // A root that cannot be opened or listed is skipped, so the other root and the usual folders
      // still get their turn.
      if (!key) continue;
      auto listed = win::subkeyNames(key->get());
      if (!listed) continue;
      names = std::move(*listed);
    }
    for (const auto& name : names) {
      auto entry = win::openKey(root.hive, root.path + "\\" + name, KEY_QUERY_VALUE);
      if (!entry) continue;
      std::string display = win::readStringOrEmpty(entry->get(), "DisplayName");
      std::string location = win::readStringOrEmpty(entry->get(), "InstallLocation");
      std::string icon = win::readStringOrEmpty(entry->get(), "DisplayIcon");
      entry->reset();
      // The display name decides whether an entry is considered, in any letter case. An entry
      // without a readable name gives an empty string and is skipped here.
      if (asciiLower(display).find("opencode") == std::string::npos) continue;
      for (const auto& candidate : desktopCandidates(location, icon))
        if (isFile(candidate)) return candidate;
    }
  }
  // Joining onto an empty base would give a relative "Programs\…" path and search the current
  // folder.
  if (localAppData.empty()) return std::nullopt;
  for (std::string_view folder : kProgramFolders) {
    for (std::string_view name : kExeNames) {
      std::string candidate = pathToUTF8(pathFromUTF8(localAppData) / "Programs" /
                                         pathFromUTF8(folder) / pathFromUTF8(name));
      if (isFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string_view OpenCodeInstallCommand() {
  return {};  // a configure installs it
}

std::optional<std::string> findDesktop() {
  auto local = envFolder("LOCALAPPDATA");
  return findDesktopIn(uninstallRoots(), local ? *local : std::string());
}

// A copy on PATH wins, since that is the one the user gets by typing the command. A home folder
// that fails its check only drops its own candidate; npm's folder is still tried.
std::optional<std::string> findCLI(const std::string& home) {
  if (auto onPath = findOnPath("opencode")) return onPath;
  std::vector<std::string> candidates;
  if (checkUserFolder(home, "домашняя папка"))
    candidates.push_back(pathToUTF8(pathFromUTF8(home) / ".opencode" / "bin" / "opencode.exe"));
  if (auto appData = envFolder("APPDATA"))
    candidates.push_back(pathToUTF8(pathFromUTF8(*appData) / "npm" / "opencode.cmd"));
  for (const auto& c : candidates)
    if (isFile(c)) return c;
  return std::nullopt;
}

bool hasAVX2() {
  return IsProcessorFeaturePresent(kAVX2Feature) != 0;
}

std::optional<Installation> WindowsOpenCode::Find() {
  if (auto desktop = findDesktop()) return Installation{.Kind = kOpenCodeDesktop, .Path = *desktop};
  return FindCLI();
}

std::optional<Installation> WindowsOpenCode::FindCLI() {
  if (auto path = findCLI(Home)) return Installation{.Kind = kOpenCodeCLI, .Path = *path};
  return std::nullopt;
}

bool WindowsOpenCode::Running() {
  return !pidsWithPrefix(kProcessPrefix).empty();
}

// The reopen function succeeds without starting anything, so whatever was closed here stays closed
// until Launch is called.
CloseResult WindowsOpenCode::Close() {
  Status closed = closeOpenCodeWith(systemProgram("taskkill.exe"));
  return {.reopen = []() -> Status { return {}; },
          .err = closed ? std::nullopt : std::optional(closed.error())};
}

// The kind set by the search decides how to start: the CLI needs a terminal window to talk to the
// user, while the application is started directly.
Status WindowsOpenCode::Launch(const Installation& found) {
  if (found.Kind == kOpenCodeCLI) return openInTerminal(Home, found.Path);
  return startForUser(Command{.program = found.Path});
}

namespace {

// The latest release's asset `name`, downloaded and verified into a fresh temporary folder
// that lives as long as the result.
struct DownloadedAsset {
  TempFolder folder;
  std::string path;
  releaseAsset asset;
};

ErrorOr<DownloadedAsset> downloadAsset(const Context& ctx, http::Client& client,
                                       const std::string& api, std::string_view name,
                                       const std::string& what, Reporter& reporter) {
  releaseAsset asset = TRY(LatestAsset(ctx, client, api, name));
  TempFolder folder = TRY(TempFolder::create("trovane-setup-"));
  std::string path = pathToUTF8(folder.path() / pathFromUTF8(name));
  std::string label = what + " " + asset.Tag;
  // The asset goes along with the path so that the file can be checked against it; on failure TRY
  // leaves before any caller sees the file.
  TRY(Download(
      ctx, client, path,
      [&](int64_t received, int64_t total) { reporter.Progress(received, total, label); }, asset));
  // Moving the folder passes its lifetime to the result. If it stayed local, it would go away on
  // return and path would point at nothing.
  return DownloadedAsset{std::move(folder), std::move(path), std::move(asset)};
}

}  // namespace

ErrorOr<Installation> WindowsOpenCode::Install(const Context& ctx, Reporter& reporter) {
  // A client made by clientOr is a temporary that lives until this call has finished, which covers
  // the whole download.
  DownloadedAsset got = TRY(downloadAsset(ctx, *clientOr(HTTP), ReleaseAPI, kDesktopAsset,
                                          "Скачиваю OpenCode", reporter));
  const releaseAsset& asset = got.asset;
  // Both references point into got, which keeps the temporary folder in place while the installer
  // runs.
  const std::string& installer = got.path;
  // The division drops the fraction: 150000000 bytes are shown as 143 МБ.
  reporter.OK(fmt::format("Скачан OpenCode {} ({} МБ), контрольная сумма совпала", asset.Tag,
                          asset.Size / (1024 * 1024)));

  reporter.Step("Устанавливаю OpenCode (до минуты)…");
  if (auto ran = runHelper(ctx, Command{.program = installer, .args = {"/S"}}); !ran) {
    // The context is asked first, so that a cancelled setup is returned as such and not as a
    // failing installer.
    if (auto err = ctx.err()) return Fail(*err);
    return Fail(
        Wrapped(fmt::format("установщик OpenCode завершился с ошибкой: {}", ran.error().text()),
                ran.error()));
  }
  // The installer may finish its files a moment after it exits.
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (auto app = Find()) return *app;
    // An error from the sleep ends the wait at once. Otherwise thirty rounds of one second give
    // the files about half a minute to appear.
    TRY(ctx.sleep(1s));
  }
  return Fail(Error("OpenCode установлен, но программа не нашла его файлы"));
}

ErrorOr<Installation> WindowsOpenCode::InstallCLI(const Context& ctx, Reporter& reporter) {
  // The regular build needs a processor with AVX2; on one without it that build could stop with an
  // illegal instruction, so the baseline archive is taken there.
  std::string_view name = hasAVX2() ? kCLIAsset : kCLIBaselineAsset;
  DownloadedAsset got = TRY(downloadAsset(ctx, *clientOr(HTTP), ReleaseAPI, name,
                                          "Скачиваю OpenCode для терминала", reporter));
  const std::string& archive = got.path;

  // Without it the file would land in whatever folder is current and PATH would get a
  // relative entry.
  TRY(checkUserFolder(Home, "домашняя папка"));
  fs::path bin = pathFromUTF8(Home) / ".opencode" / "bin";
  fs::path target = bin / "opencode.exe";
  // Windows does not let a running executable be overwritten, which is why a failure here asks the
  // user to close OpenCode's windows.
  if (auto done = ExtractFile(archive, "opencode.exe", pathToUTF8(target)); !done)
    return Fail(UserError(
        "не удалось распаковать OpenCode для терминала, закройте открытые окна OpenCode и "
        "попробуйте ещё раз",
        done.error()));
  // The extracted file stays in place when this fails, and findCLI can still find it in the home
  // folder without PATH.
  if (auto added = addToUserPath(pathToUTF8(bin)); !added)
    return Fail(UserError("OpenCode для терминала установлен, но не удалось добавить его в PATH",
                          added.error()));
  return Installation{.Kind = kOpenCodeCLI, .Path = pathToUTF8(target)};
}

std::shared_ptr<Tool> NewOpenCodeTool(std::shared_ptr<http::Client> client,
                                      const std::string& home) {
  auto tool = std::make_shared<WindowsOpenCode>();
  tool->HTTP = std::move(client);
  tool->Home = home;
  return tool;
}

std::shared_ptr<Tool> NewOpenCodeCLITool(std::shared_ptr<http::Client> client,
                                         const std::string& home) {
  auto tool = std::make_shared<WindowsOpenCodeCLI>();
  tool->HTTP = std::move(client);
  tool->Home = home;
  return tool;
}

// Asks first and forces second, so that OpenCode gets a chance to shut down in an orderly way.
// When the first pass was enough, the second finds no processes and runs nothing. Each wait lasts
// at most 20 × 250 ms = 5 seconds, so the waits add up to about 10 seconds at worst, besides the
// time taskkill itself takes.
Status closeOpenCodeWith(const std::string& taskkill) {
  auto closeAll = [&](bool force) {
    for (uint32_t pid : pidsWithPrefix(kProcessPrefix)) {
      // /T also ends child processes, so a later id in the list may already be gone when its turn
      // comes; taskkill then fails harmlessly.
      Command cmd{.program = taskkill, .args = {"/PID", std::to_string(pid), "/T"}};
      if (force) cmd.args.push_back("/F");
      runHelper(Context(), cmd).ignoreError();  // whether it closed is checked by looking again
    }
  };
  auto waitGone = [] {
    for (int i = 0; i < 20 && !pidsWithPrefix(kProcessPrefix).empty(); ++i)
      std::this_thread::sleep_for(250ms);
  };
  closeAll(false);
  waitGone();
  closeAll(true);
  waitGone();
  if (!pidsWithPrefix(kProcessPrefix).empty())
    return Fail(Error("не удалось закрыть OpenCode, закройте его вручную и откройте снова"));
  return {};
}

Status restartOpenCodeWith(const std::string& taskkill, InstallKind kind, const std::string& path) {
  // When closing fails nothing is launched, so no second copy starts beside the one still running.
  TRY(closeOpenCodeWith(taskkill));
  // Only the desktop application is restarted, which needs no home folder.
  return WindowsOpenCode().Launch(Installation{.Kind = kind, .Path = path});
}

}  // namespace trovane
