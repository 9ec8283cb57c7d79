// The real program's window in a browser: the key screen's own check and the bound functions.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { newPage, openApp, runCleanups, startApp } from "./harness.mjs";

after(runCleanups);

test("key screen: a foreign key is refused with the program's message", async () => {
  const app = await startApp({ TROVANE_API: "http://127.0.0.1:9" });
  const p = await newPage();
  await openApp(p, app);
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
  const p = await newPage();
  await openApp(p, app);
  const outcome = await p.evaluate(() =>
    Promise.all([app_theme("dark").then(() => "resolved", (e) => e), app_theme("dark", true)]),
  );
  assert.deepEqual(outcome, ["function arguments mismatch", null]);
  assert.equal(readFileSync(join(app.stateDir, "theme"), "utf8"), "dark");
  const init = await p.evaluate(() => app_init());
  assert.equal(init.theme, "dark");
  assert.equal(init.key, "");
});

test("the key screen comes with its snapshot and in the program's own fonts, which only its page gets", async () => {
  const app = await startApp();
  const p = await newPage();
  const calls = [];
  await p.route("**/call", (route) => (calls.push(route.request().postDataJSON().name), route.continue()));
  const fonts = [];
  p.on("response", (r) => r.url().includes("/fonts/") && fonts.push([new URL(r.url()).pathname, r.status()]));
  await openApp(p, app);
  await p.waitForSelector("#keyScreen:not(.hidden)");
  const loaded = await p.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family.replace(/"/g, "")} ${f.weight}`);
  });
  for (const face of ["Golos Text 400", "Golos Text 500", "Golos Text 600", "IBM Plex Mono 400"])
    assert.ok(loaded.includes(face), `${face} among ${loaded}`);
  assert.ok(fonts.length >= 8, JSON.stringify(fonts));
  assert.deepEqual(fonts.filter(([, status]) => status !== 200), []);
  assert.ok(!calls.includes("app_init"), `the page asked for its snapshot: ${calls}`);
  assert.equal((await fetch(new URL(fonts[0][0], app.page))).status, 403, "a font without the cookie");
});
