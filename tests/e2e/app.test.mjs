// The real program's window in a browser: the key screen, the bridge's checks, and a whole
// configure run against the fake gateway in a temporary home.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { startProgram, stopProgram, openBrowser, tempDir } from "./harness.mjs";

const cleanups = [];
after(async () => {
  for (const fn of cleanups.reverse()) await fn();
});

// The program with TROVANE_BROWSER=none, a temporary home and its own application data folder.
async function startApp(env = {}, args = []) {
  const home = tempDir("trovane-home-");
  const appData = join(home, "AppData", "Roaming");
  const app = await startProgram(process.env.TROVANE_SETUP_BIN, args, {
    TROVANE_BROWSER: "none",
    HOME: home,
    APPDATA: appData,
    TROVANE_SITE: "http://127.0.0.1:9",
    ...env,
  });
  cleanups.push(() => {
    stopProgram(app);
    rmSync(home, { recursive: true, force: true });
  });
  return { ...app, home, stateDir: join(appData, "trovane-setup") };
}

async function page() {
  const browser = await openBrowser();
  cleanups.push(() => browser.close());
  return browser.context.newPage();
}

test("key screen: a foreign key is refused with the program's message", async () => {
  const app = await startApp({ TROVANE_API: "http://127.0.0.1:9" });
  const p = await page();
  await p.goto(app.url);
  await p.waitForSelector("#keyScreen:not(.hidden)");
  assert.equal(await p.textContent("h1"), "Вставьте ключ");
  await p.fill("#keyInput", "sk-foreign-123");
  await p.press("#keyInput", "Enter");
  await p.waitForFunction(() => document.getElementById("keyErr").textContent !== "");
  assert.equal(await p.textContent("#keyErr"), "Это не наш ключ: ключ trovane начинается с tr_sk_");
  assert.equal(await p.textContent("#keyGo"), "Продолжить");
});

test("bound functions check their argument count and remember the theme", async () => {
  const app = await startApp();
  const p = await page();
  await p.goto(app.url);
  const outcome = await p.evaluate(() =>
    Promise.all([app_theme("dark").then(() => "resolved", (e) => e), app_theme("dark", true)]),
  );
  assert.deepEqual(outcome, ["function arguments mismatch", null]);
  assert.equal(readFileSync(join(app.stateDir, "theme"), "utf8"), "dark");
  const init = await p.evaluate(() => app_init());
  assert.equal(init.theme, "dark");
  assert.equal(init.key, "");
});

// Starts the fake gateway and resolves with its base address.
function startGateway(key) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.env.FAKE_GATEWAY_BIN, ["--key", key], { stdio: ["ignore", "pipe", "inherit"] });
    cleanups.push(() => proc.kill("SIGTERM"));
    let out = "";
    proc.stdout.on("data", (c) => {
      out += c;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+/);
      if (m) resolve(m[0]);
    });
    proc.on("exit", (code) => reject(new Error(`fake gateway ended with ${code}: ${out}`)));
  });
}

const haveGateway = !!process.env.FAKE_GATEWAY_BIN && existsSync(process.env.FAKE_GATEWAY_BIN);

test(
  "a key set through setKey, OpenCode configured through app_async, questions answered, done",
  {
    skip: haveGateway ? false : "the fake gateway program is not built",
  },
  async () => {
    const key = "tr_sk_e2etestkey0001";
    const base = await startGateway(key);
    const app = await startApp({ TROVANE_API: base });
    // OpenCode for the terminal is already installed in the temporary home.
    const bin = join(app.home, ".opencode", "bin");
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, "opencode"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
    const p = await page();
    await p.goto(app.url);
    await p.fill("#keyInput", key);
    await p.click("#keyGo");
    await p.waitForSelector("#mainScreen:not(.hidden)");
    assert.match(await p.textContent("#keyChip"), /^tr_sk_e2etestk…$/);

    // Record the run's events as the page receives them, and answer every question with yes.
    await p.evaluate(() => {
      const own = window.__ev;
      window.events = [];
      window.__ev = (ev) => {
        window.events.push(ev);
        own(ev);
      };
    });
    const answered = [];
    const answering = setInterval(async () => {
      const yes = await p.$("#dlgYes");
      if (yes) {
        answered.push(await p.textContent(".dialog p"));
        await yes.click().catch(() => {});
      }
    }, 100);
    cleanups.push(() => clearInterval(answering));

    await p.click('.entry[data-id="opencode-cli"]');
    await p.click('[data-act="run"]');
    const done = await p.waitForFunction(() => window.events.find((e) => e.type === "done"), null, {
      timeout: 120000,
    });
    const ev = await done.jsonValue();
    assert.equal(ev.op, "configure");
    assert.equal(ev.id, "opencode-cli");
    assert.equal(ev.ok, true, ev.detail);
    const settings = join(app.home, ".config", "opencode", "opencode.json");
    assert.ok(existsSync(settings), "the settings file is written in the temporary home");
    assert.match(readFileSync(settings, "utf8"), new RegExp(base.replace(/[.:/]/g, "\\$&")));
    const asked = (await p.evaluate(() => window.events)).filter((e) => e.type === "ask").length;
    assert.equal(answered.length, asked, "every question was answered");
  },
);
