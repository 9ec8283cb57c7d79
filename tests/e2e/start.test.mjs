// How a run starts and ends on the page when the program decides for the user: the automatic
// start waits for the key's model lines, and a program that the host cannot restart gets the
// closing hint instead of a restart.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { haveGateway, keepDoneEvent, newPage, onCleanup, openApp, runCleanups, screenshot, startApp, startGateway } from "./harness.mjs";

after(runCleanups);

const skip = haveGateway ? false : "the fake gateway program is not built";
const KEY = "tr_sk_e2estartkey001";

// Records the operations the page sends through app_async, in order.
async function recordOps(p) {
  const ops = [];
  await p.route("**/call", (route) => {
    const body = route.request().postDataJSON();
    if (body.name === "app_async") ops.push(body.args[0]);
    return route.continue();
  });
  return ops;
}

test("--auto waits for the key's lines: a row they block is shown blocked, not started", { skip }, async () => {
  // A key with ChatGPT models only, whose lines arrive late.
  const gateway = await startGateway(KEY, ["--models", "gpt-6-luna"]);
  await gateway.mode("slow", 1500);
  const app = await startApp({ TROVANE_API: gateway.base }, ["--auto", "--app", "claude", "--key", KEY]);
  const p = await newPage();
  const ops = await recordOps(p);
  await openApp(p, app);
  await p.waitForSelector('.entry[data-id="claude"] .s:text("нужен ключ с Claude")', { timeout: 10000 });
  await p.waitForSelector('.state:text("Ваш ключ не открывает модели Claude")');
  await p.waitForTimeout(500); // time enough for a start that should not come
  assert.equal(await p.$(".card"), null, "no run card");
  assert.deepEqual(ops.filter((op) => op !== "usage"), ["lines"]);
  assert.equal(await p.$eval('[data-act="run"]', (b) => b.disabled), true);
  await screenshot(p, "auto-blocked");
});

test("--auto still starts when the lines cannot be had", { skip }, async () => {
  const gateway = await startGateway(KEY, ["--models", "gpt-6-luna"]);
  await gateway.mode("500");
  const app = await startApp({ TROVANE_API: gateway.base }, ["--auto", "--app", "claude", "--key", KEY]);
  const p = await newPage();
  const ops = await recordOps(p);
  await openApp(p, app);
  await p.waitForSelector(".card .title h2 svg", { timeout: 60000 });
  assert.deepEqual(ops.filter((op) => op !== "usage"), ["lines", "configure"]);
  assert.equal(await p.textContent("#jobRetry"), "Попробовать ещё раз");
});

test("Claude Code found open gets the closing hint and «Готово», no restart", { skip }, async () => {
  const gateway = await startGateway(KEY);
  const app = await startApp({ TROVANE_API: gateway.base }, ["--key", KEY]);
  // An installed Claude Code that is running: any program named "claude" counts.
  const bin = join(app.home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  const claude = join(bin, "claude");
  copyFileSync("/bin/sleep", claude);
  const running = spawn(claude, ["600"], { stdio: "ignore" });
  onCleanup(() => running.kill("SIGKILL"));

  const p = await newPage();
  await openApp(p, app);
  await p.waitForSelector('.entry[data-id="claude"]');
  await keepDoneEvent(p);
  await p.click('.entry[data-id="claude"]');
  await p.click('[data-act="run"]');
  await p.waitForSelector(".card .title h2 svg", { timeout: 60000 });
  assert.equal((await p.textContent(".card .title h2")).trim(), "Claude Code подключён и работает");
  const done = await p.evaluate(() => window.done);
  assert.deepEqual([done.ok, done.running, done.canRestart], [true, true, false]);
  assert.equal(await p.textContent(".actions .hint"), "Закройте открытый Claude Code и запустите снова, чтобы он увидел ключ.");
  assert.deepEqual(await p.$$eval(".actions button", (all) => all.map((b) => b.textContent)), ["Готово"]);
  assert.equal(await p.$("#jobRestart"), null);
  await screenshot(p, "run-claude-open");
  await p.click("#jobClose");
  await p.waitForSelector(".card", { state: "detached" });
  const settings = join(app.home, ".claude", "settings.json");
  assert.ok(existsSync(settings) && readFileSync(settings, "utf8").includes(gateway.base));
});
