// The page for every user: axe finds nothing serious on any screen in either theme, the whole
// road can be walked with the keyboard alone, a run in a short window keeps its running step in
// view, and when the program ends under the page the user reads so in Russian.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { AxeBuilder } from "@axe-core/playwright";
import { haveGateway, newPage, openApp, runCleanups, screenshot, startApp, startGateway } from "./harness.mjs";

after(runCleanups);

const skip = haveGateway ? false : "the fake gateway program is not built";
const KEY = "tr_sk_e2eaccesskey01";
const GONE = "Программа trovane закрылась. Запустите её снова.";
const LOST = "Нет связи с программой trovane. Если она закрылась, запустите её снова.";
let gateway, app;

// A home where OpenCode for the terminal is installed, so that a configure runs to its end.
async function startWithOpenCode(args = []) {
  const a = await startApp({ TROVANE_API: gateway.base }, args);
  const bin = join(a.home, ".opencode", "bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "opencode"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  return a;
}

// No serious or critical violation on what the page shows now, in the light and the dark theme.
async function noViolations(page, where) {
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForFunction((s) => document.documentElement.dataset.theme === s, scheme);
    await page.waitForTimeout(250); // fades and the card's rise are over
    const { violations } = await new AxeBuilder({ page }).analyze();
    const bad = violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ") + " " + (n.failureSummary || "")).join("; ")}`);
    assert.deepEqual(bad, [], `${where}, ${scheme} theme`);
  }
}

// Latin words the user may read: names of programs and services, and keys.
const NAMES = /^(trovane|Windows|OpenCode|CLI|Codex|ChatGPT|Claude|Code|Desktop|API|FunPay|Ctrl|V|GPT|MB|tr_sk_\w*|opencode|OK|claude[\w.-]*|gpt[\w.-]*|v(dev|\d[\w.]*)|config|toml)$/;
// The words of the page's visible text that are no such name: raw English from an error. The
// key's model names are left out.
const foreign = (page) =>
  page
    .evaluate(() => {
      const chips = [...document.querySelectorAll(".chips")];
      chips.forEach((c) => (c.style.display = "none"));
      const text = document.body.innerText;
      chips.forEach((c) => (c.style.display = ""));
      return text;
    })
    .then((t) => (t.match(/[A-Za-z_][\w.-]*/g) || []).filter((w) => !NAMES.test(w)));

test("axe finds nothing serious on the key screen, the list, the run card, a dialog and the balance", { skip }, async () => {
  gateway = await startGateway(KEY);
  app = await startWithOpenCode();
  const page = await newPage();
  await openApp(page, app);
  await page.waitForSelector("#keyScreen:not(.hidden)");
  await page.fill("#keyInput", "tr_sk_notthekey00000");
  await page.click("#keyGo");
  await page.waitForFunction(() => document.getElementById("keyErr").textContent !== "");
  await noViolations(page, "the key screen with its error");

  await page.fill("#keyInput", KEY);
  await page.press("#keyInput", "Enter");
  await page.waitForSelector(".entry");
  await page.click('.entry[data-id="opencode-cli"]');
  await noViolations(page, "the program list");

  await gateway.mode("never");
  await page.click('[data-act="run"]');
  await page.waitForSelector(".step.run .spin");
  await noViolations(page, "a busy run card");
  await page.evaluate(() => window.__ev({ type: "ask", id: 9001, text: "Закрыть OpenCode, чтобы применить настройки?" }));
  await page.waitForSelector(".dialog");
  await noViolations(page, "a question over the card");
  await page.keyboard.press("Escape");

  // The held request fails now, and so does the run.
  await gateway.mode("500");
  await page.waitForSelector("#jobRetry", { timeout: 120000 });
  await page.click("#jobLog summary");
  await noViolations(page, "a failed run card with its details");

  await gateway.mode("normal");
  await page.click("#jobRetry");
  await page.waitForSelector(".replies", { timeout: 120000 });
  await noViolations(page, "a finished run card");
  await page.click("#jobClose");

  await page.click("#balanceBtn");
  await page.waitForSelector("main .head h2:text('Баланс')");
  await page.waitForFunction(() => !document.querySelector("main").textContent.includes("Загружаю"));
  await noViolations(page, "the balance page");
});

test("the keyboard alone: paste, choose, configure, answer, cancel and close", { skip }, async () => {
  const a = await startWithOpenCode();
  const page = await newPage();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: a.page });
  await openApp(page, a);
  await page.waitForSelector("#keyScreen:not(.hidden)");
  await page.waitForFunction(() => document.activeElement.id === "keyInput");
  await page.evaluate((k) => navigator.clipboard.writeText(` ${k}\n`), KEY);

  // What has the focus: its description, whether its outline shows, and whether it lies under
  // an open card or dialog.
  const focus = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const top = document.querySelector("#dialogLayer .scrim") || document.querySelector("#jobLayer .scrim");
      const field = el.closest(".field");
      const ring = getComputedStyle(field && el.tagName === "INPUT" ? field : el);
      return {
        id: el.id || el.dataset.id || el.dataset.act || el.tagName.toLowerCase(),
        text: el.textContent.trim(),
        visible: ring.outlineStyle !== "none" && parseFloat(ring.outlineWidth) >= 2,
        covered: !!top && !top.contains(el),
      };
    });
  // Presses Tab until `want` has the focus; every stop on the way is visible and on top.
  async function tabTo(want, most = 40) {
    for (let i = 0; i < most; i++) {
      await page.keyboard.press("Tab");
      const f = await focus();
      assert.equal(f.covered, false, `the focus went under an overlay: ${f.id}`);
      if (f.id !== "body") assert.equal(f.visible, true, `the focus is not visible on ${f.id}`);
      if (f.id === want) return f;
    }
    assert.fail(`Tab never reached ${want}`);
  }

  await tabTo("pasteBtn");
  await page.keyboard.press("Enter");
  await page.waitForFunction((k) => document.getElementById("keyInput").value === k, KEY);
  await tabTo("keyGo");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".entry");

  await tabTo("opencode-cli");
  await page.keyboard.press("Enter");
  await page.waitForSelector("main .head h2:text('OpenCode CLI')");
  assert.equal((await focus()).id, "opencode-cli", "choosing a row keeps the focus on it");
  // The balance redraw keeps the focus where it is.
  await page.evaluate(() => loadUsage());
  await page.waitForTimeout(300);
  assert.equal((await focus()).id, "opencode-cli");

  await gateway.mode("never");
  await tabTo("run");
  await page.keyboard.press("Space");
  await page.waitForSelector(".step.run .spin");
  await tabTo("jobCancel");
  // Run events redraw the card; the focus stays on "Отменить".
  await page.evaluate(() => {
    for (let i = 1; i <= 5; i++) window.__ev({ type: "progress", done: i * 20, total: -100, text: "Скачиваю" });
    window.__ev({ type: "step", text: "Ещё один шаг…" });
  });
  await page.waitForTimeout(100);
  assert.equal((await focus()).id, "jobCancel", "run events keep the focus");
  // Tab goes round within the card.
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press("Tab");
    assert.equal((await focus()).covered, false);
  }

  // A question over the card: read with its text, answered with the keyboard.
  await page.evaluate(() => window.__ev({ type: "ask", id: 9002, text: "Перезапустить OpenCode сейчас?" }));
  await page.waitForSelector(".dialog");
  await page.waitForFunction(() => document.activeElement.id === "dlgYes");
  assert.equal(
    await page.$eval(".dialog", (d) => document.getElementById(d.getAttribute("aria-describedby")).textContent),
    "Перезапустить OpenCode сейчас?",
  );
  await tabTo("dlgNo");
  await tabTo("dlgYes");
  await tabTo("dlgNo");
  await page.keyboard.press("Space");
  await page.waitForSelector(".dialog", { state: "detached" });
  assert.equal((await focus()).id, "jobCancel", "the focus comes back from the dialog");

  // Escape on a busy card does what "Отменить" does.
  await page.keyboard.press("Escape");
  await page.waitForSelector("#jobRetry");
  assert.equal(await page.textContent(".card .title h2"), "Отменено");
  await page.waitForFunction(() => document.activeElement.id === "jobClose");
  await tabTo("jobRetry");
  await tabTo("jobClose");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".card", { state: "detached" });
  const back = await focus();
  assert.notEqual(back.id, "body", "the focus returns to the page");
  assert.equal(back.covered, false);
  await gateway.mode("normal");
});

test("Вставить without the clipboard says to press Ctrl+V", { skip }, async () => {
  const page = await newPage();
  await openApp(page, app);
  await page.waitForSelector("#keyScreen:not(.hidden), #mainScreen:not(.hidden)");
  await page.evaluate(() => showKeyScreen());
  await page.click("#pasteBtn");
  await page.waitForFunction(() => document.getElementById("keyErr").textContent !== "");
  assert.equal(await page.textContent("#keyErr"), "Не получилось вставить из буфера обмена: нажмите Ctrl+V в поле ключа.");
  assert.equal(await page.evaluate(() => document.activeElement.id), "keyInput");
});

test("a long run at 900 × 480 keeps the running step and its bar in view; long paths wrap", { skip }, async () => {
  const page = await newPage({ width: 900, height: 480 });
  await openApp(page, app);
  await page.waitForSelector(".entry");
  await page.click('.entry[data-id="opencode-cli"]');
  await gateway.mode("never");
  await page.click('[data-act="run"]');
  await page.waitForSelector(".step.run .spin");
  // A run with many steps, as an install with its downloads has, one with a long path.
  await page.evaluate(() => {
    const texts = ["Ищу OpenCode на компьютере…", "Скачиваю установщик…", "Проверяю подпись…", "Устанавливаю…",
      "Записываю настройки в /home/user/.config/opencode/very-long-folder-name-without-any-spaces-at-all/opencode.json…",
      "Добавляю OpenCode в PATH…", "Проверяю установку…", "Ищу OpenCode для терминала…", "Скачиваю OpenCode для терминала…"];
    for (const text of texts) window.__ev({ type: "step", text });
    window.__ev({ type: "progress", done: 40 * 1048576, total: 100 * 1048576, text: "Скачиваю opencode-linux-x64.tar.gz" });
  });
  await page.waitForTimeout(700); // the bars have slid
  const view = await page.evaluate(() => {
    const inView = (el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + Math.min(r.width, 20) / 2, r.top + r.height / 2);
      return r.top >= 0 && r.bottom <= innerHeight && (hit === el || el.contains(hit) || (hit && hit.contains(el)));
    };
    const card = document.querySelector(".card");
    return {
      step: inView(document.querySelector(".step.run")),
      bar: inView(document.querySelector(".step.run .prog .meter")),
      fill: document.querySelector(".step.run .prog .meter i").style.width,
      cancel: inView(document.getElementById("jobCancel")),
      sideways: card.scrollWidth > card.clientWidth,
    };
  });
  await screenshot(page, "run-long-900x480");
  assert.deepEqual(view, { step: true, bar: true, fill: "40%", cancel: true, sideways: false });
  // The overall bar slides: the same element, with its half-second transition.
  const before = await page.$(".card > .bar i");
  await page.evaluate(() => window.__ev({ type: "progress", done: 80 * 1048576, total: 100 * 1048576, text: "Скачиваю" }));
  assert.ok(await page.evaluate((i) => i.isConnected && getComputedStyle(i).transitionDuration === "0.5s", before));
  await page.click("#jobCancel");
  await page.waitForSelector("#jobClose");
  await page.click("#jobClose");
  await gateway.mode("normal");
});

test("a reloaded page gets the run that goes on and its open question", { skip }, async () => {
  const page = await newPage();
  await openApp(page, app);
  // The host's start-up answer as a reload during a question gets it: with the page, or asked for
  // when the host was too busy to give it in time.
  const during = (init) => ({ ...init, run: { op: "configure", id: "opencode-cli", to: "" }, questions: [{ id: 77, text: "Закрыть OpenCode?" }] });
  await page.route("**/*", async (route) => {
    const request = route.request();
    if (request.resourceType() === "document") {
      const r = await route.fetch();
      const html = await r.text();
      const m = html.match(/const early = (.*);\n/);
      assert.ok(m, "the page comes with its bridge");
      const early = JSON.parse(m[1]);
      if (early.app_init?.ok) early.app_init.value = during(early.app_init.value);
      const line = `const early = ${JSON.stringify(early).replace(/</g, "\\u003c")};\n`;
      return route.fulfill({ response: r, body: html.replace(m[0], () => line) });
    }
    if (request.method() !== "POST" || request.postDataJSON()?.name !== "app_init") return route.continue();
    const r = await route.fetch();
    const answer = await r.json();
    answer.value = during(answer.value);
    await route.fulfill({ response: r, json: answer });
  });
  await page.reload();
  await page.waitForSelector(".dialog");
  assert.equal(await page.textContent(".dialog p"), "Закрыть OpenCode?");
  assert.ok(await page.$("#jobCancel"), "the busy card is back, with its cancel");
  await page.unroute("**/*");
});

test("when the program ends under the page, the user reads so in Russian, never raw English", { skip }, async () => {
  const a = await startWithOpenCode(["--key", KEY]);
  const page = await newPage();
  await openApp(page, a);
  await page.waitForSelector(".entry");

  // A call whose answer is no JSON reads as a lost link, not as a SyntaxError.
  await page.route("**/call", (route) =>
    route.request().postDataJSON().name === "app_open" ? route.fulfill({ status: 503, body: "Service Unavailable" }) : route.continue());
  await page.evaluate(() => act("open", "opencode-cli"));
  await page.waitForSelector(".dialog");
  assert.equal(await page.textContent(".dialog p"), LOST);
  await page.keyboard.press("Escape");
  await page.unroute("**/call");

  await page.click('.entry[data-id="opencode-cli"]');
  await gateway.mode("never");
  await page.click('[data-act="run"]');
  await page.waitForSelector(".step.run .spin");
  a.proc.kill("SIGKILL");
  const t0 = Date.now();
  await page.waitForFunction((g) => document.querySelector(".card .title h2")?.textContent === g, GONE, { timeout: 10000 });
  assert.ok(Date.now() - t0 < 8000, `noticed after ${Date.now() - t0} ms`);
  await gateway.mode("normal");
  assert.deepEqual(await foreign(page), []);
  await screenshot(page, "program-gone");

  // Everything tried afterwards says the same.
  await page.keyboard.press("Escape");
  await page.waitForSelector(".card", { state: "detached" });
  await page.click('[data-act="run"]');
  await page.waitForSelector("#jobClose");
  assert.equal(await page.textContent(".card .title h2"), GONE);
  await page.click("#jobClose");
  await page.click("#balanceBtn");
  await page.click('[data-act="refresh"]');
  await page.waitForFunction((g) => document.querySelector("main").textContent.includes(g), GONE);
  await page.evaluate(() => act("open", "opencode-cli"));
  await page.waitForSelector(".dialog");
  assert.equal(await page.textContent(".dialog p"), GONE);
  assert.deepEqual(await foreign(page), []);
});

test("on Linux no row promises an install, Windows-only rows offer no run, the command copies", { skip }, async () => {
  // Nothing is installed in this home.
  const a = await startApp({ TROVANE_API: gateway.base }, ["--key", KEY]);
  const page = await newPage();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: a.page });
  await openApp(page, a);
  await page.waitForSelector(".entry");
  const promises = /скачает|установит сама|Установить и подключить|установить и подключить|Приложение для Windows|скачиваю|устанавливаю/;

  for (const id of ["claudedesktop", "chatgpt"]) {
    await page.click(`.entry[data-id="${id}"]`);
    assert.equal(await page.textContent(`.entry[data-id="${id}"] .s`), "только для Windows");
    assert.match(await page.textContent("main .state"), /только в Windows/);
    assert.equal(await page.$('main [data-act="run"], main [data-act="switch"], main [data-act="reset"]'), null, id);
  }
  await noViolations(page, "a Windows-only row");

  for (const id of ["opencode", "opencode-cli", "claude", "codex"]) {
    await page.click(`.entry[data-id="${id}"]`);
    const text = await page.evaluate(() => document.body.innerText);
    assert.doesNotMatch(text, promises, id);
    assert.ok(await page.$("main .cmd code"), `${id} shows its install command`);
  }
  await page.click('.entry[data-id="opencode"]');
  const command = await page.textContent("main .cmd code");
  assert.equal(command, "curl -fsSL https://opencode.ai/install | bash");
  await page.click('[data-act="copy"]');
  await page.waitForSelector('[data-act="copy"]:text("Скопировано")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
  await screenshot(page, "linux-install-command");

  // The run says that OpenCode is not found and names the command; it claims no download.
  await page.click('[data-act="run"]');
  await page.waitForSelector("#jobRetry");
  const card = await page.evaluate(() => document.querySelector(".card").innerText);
  assert.match(card, /OpenCode не найден/);
  assert.ok(card.includes(command), card);
  assert.doesNotMatch(card, promises);
  await screenshot(page, "linux-run-not-found");
});
