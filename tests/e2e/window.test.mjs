// The window on Linux: its size and place come from the X display's screen, as on Windows. A
// stand-in browser notes the switches that the program starts it with.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { onCleanup, runCleanups, tempDir } from "./harness.mjs";

after(runCleanups);

const XVFB = "/usr/bin/Xvfb";
const XPROP = "/usr/bin/xprop";
const skip = existsSync(XVFB) ? false : "Xvfb is not installed";

// A virtual X screen of `size` ("1366x768"); resolves with its DISPLAY value.
function startXvfb(size) {
  return new Promise((resolve, reject) => {
    // -noreset: the resources set below stay when their setter disconnects.
    const x = spawn(XVFB, ["-displayfd", "3", "-screen", "0", `${size}x24`, "-nolisten", "tcp", "-noreset"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    onCleanup(() => x.kill("SIGTERM"));
    let out = "";
    x.stdio[3].on("data", (c) => {
      out += c;
      if (out.includes("\n")) resolve(`:${out.trim()}`);
    });
    x.on("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

// Starts the program on `display` with a stand-in "chromium"; resolves with its arguments.
async function browserArguments(display) {
  const dir = tempDir("trovane-window-");
  onCleanup(() => rmSync(dir, { recursive: true, force: true }));
  const noted = join(dir, "switches");
  const browser = join(dir, "chromium");
  // It stays, as a browser would, until the cleanup ends it.
  writeFileSync(
    browser,
    `#!/bin/sh\necho $$ > "${dir}/pid"\nprintf '%s\\n' "$@" > "${noted}.new" && mv "${noted}.new" "${noted}"\nexec sleep 60\n`,
    { mode: 0o755 },
  );
  onCleanup(() => {
    try {
      process.kill(Number(readFileSync(join(dir, "pid"), "utf8")), "SIGTERM");
    } catch {}
  });
  const app = spawn(process.env.TROVANE_SETUP_BIN, [], {
    env: { ...process.env, DISPLAY: display, HOME: dir, APPDATA: join(dir, "AppData"), TROVANE_BROWSER: browser, TROVANE_SITE: "http://127.0.0.1:9" },
    stdio: "ignore",
  });
  onCleanup(() => app.kill("SIGKILL"));
  for (let waited = 0; !existsSync(noted); waited += 50) {
    if (waited > 20000) throw new Error("the browser was not started");
    await new Promise((r) => setTimeout(r, 50));
  }
  return readFileSync(noted, "utf8").split("\n");
}

// The window's size and place among them.
async function browserSwitches(display) {
  return (await browserArguments(display)).filter((a) => /^--window-(size|position)=/.test(a));
}

test("the window is 960 × 680 at most 92 % × 88 % of the screen, centred", { skip }, async () => {
  const cases = [
    ["1366x768", ["--window-size=960,675", "--window-position=203,46"]],
    ["1920x1080", ["--window-size=960,680", "--window-position=480,200"]],
    ["1000x700", ["--window-size=920,616", "--window-position=40,42"]],
  ];
  for (const [size, want] of cases) assert.deepEqual(await browserSwitches(await startXvfb(size)), want, size);
});

test("a desktop scaled to 120 dpi gets the same share of the screen", { skip: skip || (!existsSync(XPROP) && "xprop is not installed") }, async () => {
  const display = await startXvfb("1366x768");
  execFileSync(XPROP, ["-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", "Xft.dpi:\t120\n"], {
    env: { ...process.env, DISPLAY: display },
  });
  // 1200 × 850 device pixels, capped to 675 high, are 960 × 540 in the browser's units.
  assert.deepEqual(await browserSwitches(display), ["--window-size=960,540", "--window-position=66,37"]);
});
