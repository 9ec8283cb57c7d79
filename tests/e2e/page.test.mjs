// The page as a user meets it, against the real program and the fake gateway: the key screen,
// runs followed on the run card to their end, questions, the balance page, the Codex page, both
// themes and a small window. Every test saves screenshots for a person to look at.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { haveGateway, keepDoneEvent, newPage, openApp, runCleanups, screenshot, startApp, startGateway } from "./harness.mjs";

after(runCleanups);

const skip = haveGateway ? false : "the fake gateway program is not built";
const KEY = "tr_sk_e2epagekey0001";
let gateway, app, page;

// Answers the page's "usage" call with `usage()` instead of the host. The call still reaches the
// host in its place in the page's call order, as a call that does nothing.
async function stubUsage(p, usage) {
  await p.route("**/call", async (route) => {
    const body = route.request().postDataJSON();
    if (body.name !== "app_async" || body.args[0] !== "usage") return route.continue();
    await route.continue({ postData: JSON.stringify({ ...body, name: "app_cancel", args: [] }) });
    await p.evaluate(([id, u]) => window.__done(id, true, u), [body.args[1], usage()]);
  });
}

// The run card's end: its result title.
async function resultTitle(p) {
  await p.waitForSelector(".card .title h2 svg", { timeout: 120000 });
  return (await p.textContent(".card .title h2")).trim();
}

test("the key screen refuses a wrong key with a shake, then takes the right one", { skip }, async () => {
  gateway = await startGateway(KEY);
  app = await startApp({ TROVANE_API: gateway.base });
  // OpenCode for the terminal is already installed in the temporary home.
  const bin = join(app.home, ".opencode", "bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "opencode"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });

  page = await newPage();
  await openApp(page, app);
  await page.waitForSelector("#keyScreen:not(.hidden)");
  await page.fill("#keyInput", "tr_sk_notthekey00000");
  await page.click("#keyGo");
  await page.waitForFunction(() => document.getElementById("keyErr").textContent !== "");
  assert.match(await page.textContent("#keyErr"), /ключ/);
  assert.equal(
    await page.$eval("#keyField", (f) => f.classList.contains("shake") && getComputedStyle(f).animationName),
    "shake",
  );
  assert.equal(await page.textContent("#keyGo"), "Продолжить");
  await page.waitForTimeout(400); // the shake is over
  await screenshot(page, "key-wrong");

  await page.fill("#keyInput", KEY);
  await page.press("#keyInput", "Enter");
  await page.waitForSelector("#mainScreen:not(.hidden)");
  await page.waitForSelector(".entry");
  assert.equal(await page.textContent("#keyChip"), "tr_sk_e2epagek…");
  await page.click('.themes button[data-pref="dark"]');
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  await screenshot(page, "main-dark");
});

test("an OpenCode configure followed on the run card to its result and reply", { skip }, async () => {
  await page.click('.entry[data-id="opencode-cli"]');
  await gateway.mode("never"); // the gateway holds its answers, so the busy card can be seen
  await page.click('[data-act="run"]');
  await page.waitForSelector(".card .pct");
  assert.match(await page.textContent(".card .title h2"), /^(Устанавливаю и подключаю|Подключаю) OpenCode CLI$/);
  assert.equal(await page.$eval(".entry.dim", (e) => getComputedStyle(e).pointerEvents), "none");
  await page.waitForSelector(".step.run .spin");
  await screenshot(page, "run-busy");
  await gateway.mode("normal");

  assert.equal(await resultTitle(page), "OpenCode CLI подключён и работает");
  assert.match(await page.textContent(".replies"), /^Пробный ответ: .+: «OK»/);
  assert.equal(await page.textContent(".card .pct").catch(() => null), null);
  assert.equal(await page.$eval(".bar i", (i) => i.style.width), "100%");
  assert.equal(await page.$(".card.enter"), null, "the card rose once, when it opened, not on each redraw");
  await screenshot(page, "run-ok");
  await page.click("#jobClose");
  await page.waitForSelector(".card", { state: "detached" });
  assert.match(await page.textContent('.entry[data-id="opencode-cli"] .s'), /подключено/);
  const settings = readFileSync(join(app.home, ".config", "opencode", "opencode.json"), "utf8");
  assert.ok(settings.includes(gateway.base), "the settings in the temporary home name the gateway");
});

test("a run without a test request ends with no replies: an empty object, and no reply line", { skip }, async () => {
  const quiet = await startApp({ TROVANE_API: gateway.base }, ["--no-test", "--key", KEY]);
  const bin = join(quiet.home, ".opencode", "bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "opencode"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const p = await newPage();
  await openApp(p, quiet);
  await p.waitForSelector(".entry");
  await keepDoneEvent(p);
  await p.click('.entry[data-id="opencode-cli"]');
  await p.click('[data-act="run"]');
  assert.equal(await resultTitle(p), "OpenCode CLI подключён и работает");
  const done = await p.evaluate(() => window.done);
  assert.deepEqual([done.ok, done.replies], [true, {}]);
  assert.equal(await p.$(".replies"), null);
  await screenshot(p, "run-ok-without-test");
});

test("a failing run offers a retry; a run without tokens offers the top-up, its icon whole", { skip }, async () => {
  await gateway.mode("500");
  await page.click('[data-act="run"]');
  const title = await resultTitle(page);
  assert.notEqual(title, "Не получилось");
  assert.equal(await page.textContent("#jobRetry"), "Попробовать ещё раз");
  assert.equal(await page.textContent("#jobClose"), "Закрыть");
  await page.click("#jobLog summary");
  await page.waitForSelector(".log .e");
  await screenshot(page, "run-failed");
  // The retry runs the same configure again, to a new end.
  await gateway.mode("never");
  await page.click("#jobRetry");
  await page.waitForSelector(".card .pct");
  await gateway.mode("500");
  assert.equal(await resultTitle(page), title);
  await page.click("#jobClose");

  await gateway.mode("402");
  await page.click('[data-act="run"]');
  assert.match(await resultTitle(page), /закончились токены/);
  assert.equal(await page.textContent("#jobTopUp"), "Докупить на FunPay");
  const icon = await page.$eval(".card .title h2 svg", (s) => s.getBoundingClientRect().toJSON());
  assert.deepEqual([icon.width, icon.height], [22, 22], "the round icon keeps its size");
  const lines = await page.$eval(".card .title h2", (h) => h.getBoundingClientRect().height / parseFloat(getComputedStyle(h).lineHeight));
  assert.ok(lines >= 1.9, `the title wraps (${lines} lines)`);
  await screenshot(page, "run-no-tokens");
  // The top-up address is the one set at build time (the marketplace by default).
  await page.evaluate(() => {
    window.opened = [];
    window.app_openUrl = (url) => (window.opened.push(url), Promise.resolve(null));
  });
  await page.click("#jobTopUp");
  assert.deepEqual(await page.evaluate(() => window.opened), ["https://funpay.com/"]);
  await page.click("#jobClose");
  await gateway.mode("normal");
});

test("questions are answered in the dialog, each exactly once, also two in a row", { skip }, async () => {
  // No run asks anything yet, so the questions come as the host sends them; the answers go to
  // the real host and are recorded on the way.
  await page.evaluate(() => {
    window.answers = [];
    const own = window.app_answer;
    window.app_answer = (id, yes) => (window.answers.push([id, yes]), own(id, yes));
    window.__ev({ type: "ask", id: 101, text: "Закрыть OpenCode, чтобы применить настройки?" });
  });
  await page.waitForSelector(".dialog");
  assert.equal(await page.textContent(".dialog p"), "Закрыть OpenCode, чтобы применить настройки?");
  await screenshot(page, "question");
  await page.click("#dlgYes");
  await page.waitForSelector(".dialog", { state: "detached" });

  await page.evaluate(() => {
    window.__ev({ type: "ask", id: 102, text: "Первый вопрос?" });
    window.__ev({ type: "ask", id: 103, text: "Второй вопрос?" });
  });
  await page.waitForSelector(".dialog");
  assert.equal(await page.textContent(".dialog p"), "Первый вопрос?");
  await page.keyboard.press("Escape");
  assert.equal(await page.textContent(".dialog p"), "Второй вопрос?");
  await screenshot(page, "question-second");
  await page.waitForTimeout(100); // the focus moves to "Да"
  await page.keyboard.press("Enter");
  await page.waitForSelector(".dialog", { state: "detached" });
  await page.keyboard.press("Escape"); // nothing is left to answer
  assert.deepEqual(await page.evaluate(() => window.answers), [[101, true], [102, false], [103, true]]);
});

test("the balance page with and without a limit: only hasLimit says there is one", { skip }, async () => {
  let usage = {
    hasLimit: false, limit: 1000000, remaining: 0, spent: 123456, percent: 0,
    models: [{ model: "claude-sonnet-4", billed: 100000, requests: 12 }, { model: "gpt-5", billed: 23456, requests: 3 }],
    requests: [{ time: "12:04", model: "claude-sonnet-4", billedTotal: 5300 }],
  };
  const p = await newPage();
  await stubUsage(p, () => usage);
  await openApp(p, app);
  await p.waitForSelector('#balanceBtn .v:not(:text("…"))');
  assert.equal(await p.textContent("#balanceBtn .v"), "123K потрачено");
  assert.equal(await p.$("#balanceBtn .meter"), null);
  assert.equal(await p.$(".alert"), null, "no out-of-tokens alert on the program page");
  await p.click("#balanceBtn");
  await p.waitForSelector(".figure");
  assert.deepEqual(await p.$$eval(".figure small", (s) => s.map((e) => e.textContent)), ["Потрачено токенов"]);
  assert.equal(await p.$(".state .dot.bad"), null);
  await screenshot(p, "balance-no-limit");

  usage = { hasLimit: true, limit: 0, remaining: 0, spent: 0, percent: 100, note: "Ключ будет продлён после оплаты.", models: [], requests: [] };
  await p.click('[data-act="refresh"]');
  await p.waitForSelector('#balanceBtn .v:text("закончились")');
  assert.equal(await p.$eval("#balanceBtn .v", (v) => v.className), "v bad");
  assert.deepEqual(await p.$$eval(".figure small", (s) => s.map((e) => e.textContent)), ["Осталось", "Потрачено", "Всего"]);
  assert.equal(await p.textContent(".state"), "Токены на ключе закончились");
  // The amber note keeps a section's distance from the top-up heading.
  const gap = await p.evaluate(() => {
    const note = document.querySelector(".hint.warn").getBoundingClientRect();
    const heading = [...document.querySelectorAll("section h3")].find((h) => h.textContent === "Докупить токены");
    return heading.getBoundingClientRect().top - note.bottom;
  });
  assert.ok(gap >= 20, `note to heading: ${gap}px`);
  await screenshot(p, "balance-empty");
  await p.click('.entry[data-id="opencode"]');
  await p.waitForSelector(".alert");
  assert.match(await p.textContent(".alert b"), /Токены на ключе закончились/);
  await screenshot(p, "program-no-tokens");
});

test("the Codex page shows both channels, the unavailable one disabled", { skip }, async () => {
  await page.click('.entry[data-id="codex"]');
  await page.waitForSelector(".option");
  const options = await page.$$eval(".option", (all) =>
    all.map((o) => ({ title: o.querySelector(".t").textContent.trim(), disabled: o.disabled, opacity: getComputedStyle(o).opacity, small: o.querySelector("small").textContent })),
  );
  assert.equal(options.length, 2);
  assert.deepEqual(options.map((o) => o.title), ["trovane API", "Подписка ChatGPT"]);
  assert.deepEqual([options[0].disabled, options[0].opacity], [false, "1"]);
  assert.deepEqual([options[1].disabled, options[1].opacity], [true, "0.4"]);
  assert.equal(options[1].small, "недоступно: войдите в ChatGPT в приложении");
  await screenshot(page, "codex");
});

test("light and dark themes", { skip }, async () => {
  await page.click('.themes button[data-pref="light"]');
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  assert.equal(await page.$eval("body", (b) => getComputedStyle(b).backgroundColor), "rgb(255, 255, 255)");
  await screenshot(page, "codex-light");
  await page.click('.entry[data-id="opencode-cli"]');
  await page.click('[data-act="run"]');
  await resultTitle(page);
  await screenshot(page, "run-ok-light");
  await page.click("#jobClose");
  await page.click('.themes button[data-pref="dark"]');
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  assert.equal(await page.$eval("body", (b) => getComputedStyle(b).backgroundColor), "rgb(0, 0, 0)");
});

test("in a 1093 × 540 window every sidebar row can be reached", { skip }, async () => {
  const p = await newPage({ width: 1093, height: 540 });
  await openApp(p, app);
  await p.waitForSelector(".entry");
  await p.evaluate(() => window.__update({ version: "9.9.9", notes: "" }));
  // "Сменить" and the rows beside it stay in the window, uncovered, without any scrolling.
  const inReach = (sel) =>
    p.$eval(sel, (e) => {
      const r = e.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.bottom <= innerHeight && (hit === e || e.contains(hit));
    });
  for (const sel of ["#changeKey", "#balanceBtn", "#updateBtn", '.themes button[data-pref="light"]'])
    assert.ok(await inReach(sel), sel);
  await screenshot(p, "small-window");
  // The program list scrolls under the mouse wheel to its last entry.
  assert.equal(await inReach('.entry[data-id="codex"]'), false);
  const list = await p.$eval("#list", (l) => l.getBoundingClientRect().toJSON());
  await p.mouse.move(list.x + list.width / 2, list.y + list.height / 2);
  await p.mouse.wheel(0, 600);
  await p.waitForFunction(() => document.getElementById("list").scrollTop > 0);
  await p.waitForTimeout(200);
  assert.ok(await inReach('.entry[data-id="codex"]'));
  await screenshot(p, "small-window-scrolled");
  await p.click("#changeKey");
  await p.waitForSelector(".dialog");
  assert.match(await p.textContent(".dialog p"), /^Забыть этот ключ/);
  await p.click("#dlgNo");
});
