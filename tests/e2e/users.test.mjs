// Another user of the machine cannot get into the window, even racing its browser: a process of
// user "nobody" watches every command line for the launch code or the file that holds it, and
// tries the page's addresses, while the real browser (Chromium, headless) is let in.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { onCleanup, runCleanups, tempDir } from "./harness.mjs";

after(runCleanups);

const SETPRIV = "/usr/bin/setpriv";
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const skip =
  process.getuid?.() !== 0
    ? "needs root, to run a process as another user"
    : !existsSync(SETPRIV)
      ? "setpriv is not installed"
      : !existsSync(CHROMIUM) && "Chromium is not installed";

// The other user's process. It reads every command line, over and over, for a launch address or
// a file:// page, and uses what it finds at once; once told the page's port, it also tries the
// page's addresses as they are. It reports on stdout when its input ends.
const INTRUDER = String.raw`
const fs = require("fs");
const http = require("http");
const report = { codes: [], files: [], attempts: [] };
const seen = new Set();
let waiting = 0;
function get(port, path, what, method = "GET", body = "") {
  waiting++;
  return new Promise((resolve) => {
    const req = http.request(
      { host: "127.0.0.1", port, path, method, headers: { "Content-Type": "application/json" } },
      (res) => {
        res.resume();
        res.on("end", () => {
          report.attempts.push({ what, status: res.statusCode, cookie: !!res.headers["set-cookie"] });
          waiting--;
          resolve();
        });
      },
    );
    req.on("error", (e) => {
      report.attempts.push({ what, error: e.code });
      waiting--;
      resolve();
    });
    req.end(body);
  });
}
function use(text, where) {
  for (const m of text.matchAll(/127\.0\.0\.1:(\d+)\/launch\?code=([0-9a-f]{64})/g)) {
    if (seen.has(m[0])) continue;
    seen.add(m[0]);
    report.codes.push(where);
    get(Number(m[1]), "/launch?code=" + m[2], "a code from " + where);
  }
}
function scan() {
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    let cmd;
    try {
      cmd = fs.readFileSync("/proc/" + pid + "/cmdline", "utf8").replaceAll("\0", " ");
    } catch {
      continue;
    }
    use(cmd, "a command line");
    for (const m of cmd.matchAll(/file:\/\/(\/\S+)/g)) {
      const file = decodeURIComponent(m[1]);
      if (seen.has(file)) continue;
      seen.add(file);
      try {
        use(fs.readFileSync(file, "utf8"), "a launch file");
        report.files.push({ file, read: true });
      } catch (e) {
        report.files.push({ file, read: false, error: e.code });
      }
    }
  }
}
let port = 0;
let input = "";
process.stdin.on("data", (c) => {
  input += c;
  port = Number(input.trim());
});
process.stdin.on("end", async () => {
  if (port) {
    await Promise.all([
      get(port, "/launch", "the launch without a code"),
      get(port, "/launch?code=" + "0".repeat(64), "a guessed code"),
      get(port, "/", "the page"),
      get(port, "/events", "the events"),
      get(port, "/call", "a call", "POST", JSON.stringify({ name: "app_init", args: [] })),
    ]);
  }
  const done = () => (waiting ? setTimeout(done, 20) : (process.stdout.write(JSON.stringify(report)), process.exit(0)));
  done();
});
(function loop() {
  scan();
  setImmediate(loop);
})();
`;

function startIntruder() {
  const proc = spawn(SETPRIV, ["--reuid=nobody", "--regid=nogroup", "--clear-groups", process.execPath, "-e", INTRUDER], {
    cwd: "/",
    env: { PATH: process.env.PATH, HOME: "/" },
    stdio: ["pipe", "pipe", "pipe"],
  });
  onCleanup(() => proc.exitCode === null && proc.kill("SIGKILL"));
  let out = "";
  let err = "";
  proc.stdout.on("data", (c) => (out += c));
  proc.stderr.on("data", (c) => (err += c));
  const finished = new Promise((resolve, reject) => {
    proc.on("exit", (code) => {
      try {
        resolve(JSON.parse(out));
      } catch {
        reject(new Error(`the other user's process ended with ${code}: ${err}${out}`));
      }
    });
  });
  finished.catch(() => {});  // reported to whoever asks for it
  return {
    // Tells it the page's port and collects its report.
    async finish(port) {
      proc.stdin.end(`${port}\n`);
      return finished;
    },
  };
}

test("another user's process gets no session, even racing the browser for the launch", { skip }, async () => {
  const home = tempDir("trovane-users-");
  // The folders above the state folder are open to everyone, and so is the state folder itself
  // (as a user's own settings may leave it): only the launch file's own folder and mode protect.
  chmodSync(home, 0o755);
  const stateDir = join(home, "AppData", "trovane-setup");
  mkdirSync(stateDir, { recursive: true, mode: 0o755 });
  chmodSync(join(home, "AppData"), 0o755);
  chmodSync(stateDir, 0o755);
  onCleanup(() => spawn("rm", ["-rf", home]));

  // The browser the program starts: headless Chromium, reachable by the test through its
  // debugging port, in a process group of its own that the cleanup ends.
  const browser = join(home, "chromium");
  writeFileSync(
    browser,
    `#!/bin/sh\necho $$ > "${home}/browser.pid"\nexec "${CHROMIUM}" --headless=new --no-sandbox --disable-gpu --remote-debugging-port=0 "$@"\n`,
    { mode: 0o755 },
  );
  onCleanup(() => {
    try {
      process.kill(-Number(readFileSync(join(home, "browser.pid"), "utf8")), "SIGKILL");
    } catch {}
  });

  const intruder = startIntruder();
  // It is watching before the browser starts.
  await new Promise((r) => setTimeout(r, 500));
  const app = spawn(process.env.TROVANE_SETUP_BIN, [], {
    env: { ...process.env, HOME: home, APPDATA: join(home, "AppData"), TROVANE_BROWSER: browser, TROVANE_SITE: "http://127.0.0.1:9" },
    stdio: "ignore",
  });
  onCleanup(() => app.kill("SIGKILL"));

  // The browser gets in: its page is the program's, with the bridge answering.
  const portFile = join(stateDir, "webview", "DevToolsActivePort");
  for (let waited = 0; !existsSync(portFile) || !readFileSync(portFile, "utf8").includes("\n"); waited += 100) {
    if (waited > 60000) throw new Error("the browser did not start");
    await new Promise((r) => setTimeout(r, 100));
  }
  const cdp = await chromium.connectOverCDP(`http://127.0.0.1:${readFileSync(portFile, "utf8").split("\n")[0]}`);
  onCleanup(() => cdp.close());
  let page;
  for (let waited = 0; !page; waited += 100) {
    if (waited > 30000)
      throw new Error(`the browser never reached the page; the other user: ${JSON.stringify(await intruder.finish(0))}`);
    page = cdp
      .contexts()
      .flatMap((c) => c.pages())
      .find((p) => /^http:\/\/127\.0\.0\.1:\d+\/$/.test(p.url()));
    if (!page) await new Promise((r) => setTimeout(r, 100));
  }
  await page.waitForFunction(() => typeof app_init === "function");
  const init = await page.evaluate(() => app_init());
  assert.equal(typeof init.version, "string", "the browser's page is served and answered");

  const report = await intruder.finish(new URL(page.url()).port);
  assert.deepEqual(report.codes, [], "no launch code was there to be found");
  assert.ok(report.files.length > 0, "the browser's launch file was seen on its command line");
  for (const f of report.files) assert.deepEqual([f.read, f.error], [false, "EACCES"], f.file);
  assert.equal(report.attempts.length, 5);
  for (const a of report.attempts) assert.deepEqual([a.what, a.status, a.cookie], [a.what, 403, false]);
});
