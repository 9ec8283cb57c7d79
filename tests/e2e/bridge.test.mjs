// The bridge between page and host, in a real browser: who may call in, argument checks, the
// order of calls both ways, and what the host said before the page was there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { startProgram, stopProgram, openBrowser, rawRequest, launch } from "./harness.mjs";

let host, browser, page;

before(async () => {
  host = await startProgram(process.env.BRIDGE_HOST_BIN);
  browser = await openBrowser();
  page = await browser.context.newPage();
});

after(async () => {
  await browser?.close();
  stopProgram(host);
});

test("what the host said before the first page connected reaches that page", async () => {
  await launch(page, host.url);
  await page.waitForFunction(() => window.early);
  assert.equal(await page.evaluate(() => window.early), "before the page");
});

test("calls made at once reach the host in the order they were made", async () => {
  await page.goto(host.page);
  const got = await page.evaluate(async () => {
    await Promise.all(Array.from({ length: 60 }, (_, i) => note(i + 1)));
    return noted();
  });
  assert.deepEqual(got, Array.from({ length: 60 }, (_, i) => i + 1));
});

test("the launch code works once, and nothing answers without the session cookie", async () => {
  // The first test traded the code; the cookie is the page's alone.
  const [cookie] = await browser.context.cookies(host.page);
  assert.match(cookie.name, /^trovane-\d+$/);
  assert.deepEqual([cookie.path, cookie.httpOnly, cookie.sameSite, cookie.expires], ["/", true, "Strict", -1]);
  assert.equal(await page.evaluate(() => document.cookie), "", "the page's own script cannot read it");
  assert.equal(new URL(page.url()).search, "", "the code left the address bar");

  const used = await rawRequest(host.url);
  assert.equal(used.status, 403, "the code used again");
  assert.equal(used.headers["set-cookie"], undefined);
  const stranger = await openBrowser();
  try {
    const p = await stranger.context.newPage();
    assert.equal((await p.goto(host.url)).status(), 403, "the used code in another browser");
    assert.equal((await p.goto(host.page)).status(), 403, "the page without the cookie");
  } finally {
    await stranger.close();
  }

  const u = new URL(host.page);
  const jar = `${cookie.name}=${cookie.value}`;
  const wrong = `${cookie.name}=${(cookie.value[0] === "a" ? "b" : "a") + cookie.value.slice(1)}`;
  const call = JSON.stringify({ name: "count", args: [] });
  const post = (headers, extra = {}) => ({
    method: "POST",
    body: call,
    headers: { "Content-Type": "application/json", ...headers },
    ...extra,
  });
  const cases = [
    ["no cookie", `${host.page}call`, post({})],
    ["wrong cookie", `${host.page}call`, post({ Cookie: wrong })],
    ["other host", `${host.page}call`, post({ Cookie: jar }, { host: `localhost:${u.port}` })],
    ["rebound name", `${host.page}call`, post({ Cookie: jar }, { host: "attacker.example" })],
    ["events without the cookie", `${host.page}events`, {}],
  ];
  for (const [what, url, options] of cases) {
    const r = await rawRequest(url, options);
    assert.equal(r.status, 403, what);
    assert.equal(r.headers["access-control-allow-origin"], undefined, what);
  }
  // The address of old carried a secret in its path; it is gone, cookie or not.
  const token = "0123456789abcdef".repeat(4);
  assert.equal((await rawRequest(`${u.origin}/${token}/`, { headers: { Cookie: jar } })).status, 404);
  assert.equal((await rawRequest(`${u.origin}/${token}/call`, post({ Cookie: jar }))).status, 404);

  await page.goto(host.page);
  assert.equal(await page.evaluate(() => window.pageSawBridge), true);
  assert.equal(await page.evaluate(() => count()), 1, "the first call that got through");
  assert.equal(await page.evaluate(() => window.early), undefined, "a page loaded again hears only what is new");
});

test("a page of another origin cannot call a bound function", async () => {
  const other = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>other</title>");
  });
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
  try {
    const foreign = await browser.context.newPage();
    await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
    const outcome = await foreign.evaluate(async (callURL) => {
      const body = JSON.stringify({ name: "count", args: [] });
      const results = [];
      try {
        const r = await fetch(callURL, { method: "POST", headers: { "Content-Type": "application/json" }, body });
        results.push("cors:" + r.status);
      } catch (e) {
        results.push("cors:blocked");
      }
      // A form-like request needs no preflight; the host must still refuse it.
      const r = await fetch(callURL, { method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" }, body });
      results.push("no-cors:" + r.type);
      return results;
    }, host.page + "call");
    assert.deepEqual(outcome, ["cors:blocked", "no-cors:opaque"]);
    await foreign.close();
  } finally {
    other.close();
  }
  await page.goto(host.page);
  assert.equal(await page.evaluate(() => count()), 2, "only the host's own page got through");
});

test("a preloaded function's first call takes the answer served with the page, and no turn", async () => {
  await page.evaluate(() => setMark("as served"));
  await page.goto(host.page);
  await page.evaluate(() => setMark("later"));
  // Had the first call taken a number of its own, the second would wait for it in vain.
  const got = await page.evaluate(() =>
    Promise.race([
      Promise.all([mark(), mark()]),
      new Promise((_, fail) => setTimeout(() => fail(new Error("a call waited for a turn that never came")), 20000)),
    ]),
  );
  assert.deepEqual(got, ["as served", "later"]);
});

test("a wrong argument count rejects with the mismatch text", async () => {
  await page.goto(host.page);
  const outcome = await page.evaluate(() =>
    Promise.all([
      join("a").then(() => "resolved", (e) => e),
      join("a", 1, 2).then(() => "resolved", (e) => e),
      join("a", 1),
    ]),
  );
  assert.deepEqual(outcome, ["function arguments mismatch", "function arguments mismatch", "a1"]);
});

test("1,000 events emitted from several threads arrive in emission order", async () => {
  await page.goto(host.page);
  const got = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const seen = [];
        window.__ev = (n) => {
          seen.push(n);
          if (seen.length === 1000) resolve(seen);
        };
        setTimeout(() => reject(new Error(`only ${seen.length} events`)), 20000);
        emitMany(1000, 8);
      }),
  );
  assert.deepEqual(got, Array.from({ length: 1000 }, (_, i) => i + 1));
});
