// The bridge between page and host, in a real browser: who may call in, argument checks, the
// order of calls both ways, and what the host said before the page was there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { startProgram, stopProgram, openBrowser, rawRequest } from "./harness.mjs";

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
  await page.goto(host.url);
  await page.waitForFunction(() => window.early);
  assert.equal(await page.evaluate(() => window.early), "before the page");
});

test("calls made at once reach the host in the order they were made", async () => {
  await page.goto(host.url);
  const got = await page.evaluate(async () => {
    await Promise.all(Array.from({ length: 60 }, (_, i) => note(i + 1)));
    return noted();
  });
  assert.deepEqual(got, Array.from({ length: 60 }, (_, i) => i + 1));
});

test("requests without the token, with a wrong token or another Host get 403 and run nothing", async () => {
  const u = new URL(host.url);
  const token = u.pathname.slice(1, -1);
  const wrong = (token[0] === "a" ? "b" : "a") + token.slice(1);
  const call = JSON.stringify({ name: "count", args: [] });
  const post = { method: "POST", body: call, headers: { "Content-Type": "application/json" } };
  const cases = [
    ["no token", `${u.origin}/call`, {}],
    ["wrong token", `${u.origin}/${wrong}/call`, {}],
    ["other host", `${host.url}call`, { host: `localhost:${u.port}` }],
    ["rebound name", `${host.url}call`, { host: "attacker.example" }],
  ];
  for (const [what, url, extra] of cases) {
    const r = await rawRequest(url, { ...post, ...extra });
    assert.equal(r.status, 403, what);
    assert.equal(r.headers["access-control-allow-origin"], undefined, what);
  }
  assert.equal((await rawRequest(u.origin + "/")).status, 403);

  await page.goto(host.url);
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
    }, host.url + "call");
    assert.deepEqual(outcome, ["cors:blocked", "no-cors:opaque"]);
    await foreign.close();
  } finally {
    other.close();
  }
  await page.goto(host.url);
  assert.equal(await page.evaluate(() => count()), 2, "only the host's own page got through");
});

test("a wrong argument count rejects with the mismatch text", async () => {
  await page.goto(host.url);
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
  await page.goto(host.url);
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
