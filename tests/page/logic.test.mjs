// The page's computations from its data, without a browser: the page's logic block is taken
// from ui/index.html as it stands and run on its own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";

const page = readFileSync(new URL("../../ui/index.html", import.meta.url), "utf8");
const block = page.match(/<script id="logic">([\s\S]*?)<\/script>/);
assert.ok(block, 'ui/index.html has its <script id="logic"> block');
const L = runInNewContext(
  `${block[1]}\n({ fmtShort, fmtFull, limited, outOfTokens, balanceView, blockedBy, rowStatus, overallPercent, takeProgress })`,
);

test("short and full number formats", () => {
  const cases = [
    [0, "0"],
    [999, "999"],
    [1000, "1K"],
    [1499, "1K"],
    [1500, "2K"],
    [940_400, "940K"],
    [999_499, "999K"],
    [999_500, "1M"], // not "1000K"
    [1_000_000, "1M"],
    [1_250_000, "1.3M"],
    [12_040_000, "12M"],
    [999_940_000, "999.9M"],
    [999_960_000, "1B"],
    [1_500_000_000, "1.5B"],
    [2_000_000_000, "2B"],
  ];
  for (const [n, want] of cases) assert.equal(L.fmtShort(n), want, String(n));
  const nb = "\u00a0"; // the Russian group separator
  assert.equal(L.fmtFull(1234567), `1${nb}234${nb}567`);
  assert.equal(L.fmtFull(999), "999");
  assert.equal(L.fmtFull(undefined), "0");
});

test("a limit is read from hasLimit alone, for the sidebar, the alert and the meter", () => {
  const cases = [
    // usage, noTokens, out of tokens, sidebar text, tone, meter width
    [{ hasLimit: false, limit: 1_000_000, remaining: 0, spent: 2500 }, false, false, "3K потрачено", "", null],
    [{ hasLimit: true, limit: 0, remaining: 0, spent: 0, percent: 100 }, false, true, "закончились", "bad", 1],
    [{ hasLimit: true, limit: 1000, remaining: 0, spent: 1000, percent: 100 }, false, true, "закончились", "bad", 1],
    [{ hasLimit: true, limit: 1000, remaining: 100, spent: 900, percent: 90 }, false, false, "100 из 1K", "warn", 10],
    [{ hasLimit: true, limit: 2_000_000, remaining: 1_500_000, spent: 500_000, percent: 25 }, true, false, "1.5M из 2M", "", 75],
    // Without a usable report the key check decides.
    [null, true, true, "…", "", null],
    [{ error: "нет связи с trovane.ru" }, true, true, "нет связи", "", null],
    [{ unavailable: true }, false, false, "скоро", "", null],
    [{ hasLimit: false, spent: 0 }, true, true, "0 потрачено", "", null],
  ];
  for (const [u, noTokens, out, text, tone, meter] of cases) {
    const what = JSON.stringify(u);
    assert.equal(L.outOfTokens(u, noTokens), out, what);
    const v = L.balanceView(u);
    assert.deepEqual([v.text, v.tone, v.meter], [text, tone, meter], what);
  }
});

test("rows are blocked by the key's lines only once the lines are known", () => {
  const claude = { id: "claude", needs: "claude", installed: true, connected: true };
  const codex = { id: "codex", needs: "gpt", installed: true, channel: "key" };
  const any = { id: "opencode", needs: "any", installed: false };
  const gptOnly = { claude: [], gpt: ["gpt-5"], other: [] };
  assert.equal(L.blockedBy(null, claude), "");
  assert.equal(L.blockedBy(gptOnly, claude), "нужен ключ с Claude");
  assert.equal(L.blockedBy({ claude: ["sonnet"], gpt: [] }, codex), "нужен ключ с ChatGPT");
  assert.equal(L.blockedBy({ claude: [], gpt: [] }, any), "");
  // A blocked row says why; the Codex rows always show their channel.
  assert.deepEqual([...L.rowStatus(claude, gptOnly)], ["hollow", "нужен ключ с Claude"]);
  assert.deepEqual([...L.rowStatus(claude, null)], ["ok", "подключено"]);
  assert.deepEqual([...L.rowStatus(codex, { claude: ["x"], gpt: [] })], ["ok", "trovane API"]);
  assert.deepEqual([...L.rowStatus({ ...codex, channel: "other" }, null)], ["warn", "другой API"]);
  assert.deepEqual([...L.rowStatus({ ...codex, installed: false }, null)], ["hollow", "не установлен"]);
  // A program this system has not: said so, before anything else, also for a row with a channel.
  for (const p of [{ ...codex, absent: "нет" }, { ...claude, absent: "нет" }])
    assert.deepEqual([...L.rowStatus(p, gptOnly)], ["hollow", "только для Windows"]);
});

const job = (states, prog = null) => ({ steps: states.map((state) => ({ text: "", state })), prog, result: null });

test("the overall percentage of a run", () => {
  assert.equal(L.overallPercent(job(["ok", "ok", "run"])), 57);
  assert.equal(L.overallPercent(job(["run"], { pct: 50, text: "" })), 16);
  assert.equal(L.overallPercent(job([])), 10);
  assert.equal(L.overallPercent(job(["run"], { pct: 0, text: "" })), 3, "never below 3");
  assert.equal(L.overallPercent({ ...job(["ok", "bad"]), result: { ok: false } }), 100);
});

test("a percentage keeps its bar for 3 seconds against counter-only progress", () => {
  const j = { prog: null, netMB: null, pctAt: 0 };
  L.takeProgress(j, { done: 5 * 1048576, total: 20 * 1048576, text: "Скачиваю" }, 10_000);
  assert.deepEqual({ ...j.prog }, { pct: 25, text: "Скачиваю · 5 из 20 МБ" });
  L.takeProgress(j, { done: 6 * 1048576, total: 0, text: "Скачиваю · 2 МБ/с" }, 12_000);
  assert.equal(j.prog.pct, 25, "within 3 seconds the bar stays");
  L.takeProgress(j, { done: 7.5 * 1048576, total: 0, text: "Скачиваю · 2 МБ/с" }, 13_500);
  assert.deepEqual({ ...j.prog }, { pct: null, text: "Скачиваю · скачано 7.5 МБ · 2 МБ/с" });
  L.takeProgress(j, { done: 40, total: -100, text: "Распаковываю" }, 14_000);
  assert.deepEqual({ ...j.prog }, { pct: 40, text: "Распаковываю · 40% · скачано 8 МБ" });
});
