// The page's figures: its size as the program serves it, and the time from starting the program
// to the key screen painted in headless Chromium. Beside it, in the same run, the same bytes
// (page and fonts) served by a minimal static server: what the browser alone needs for them.
// Usage: node bench/page.mjs [BUILD_DIR] [RUNS]   (defaults build/linux and 15)
//
// The last line of the output is one JSON object:
//   paintMs   median time from starting the program to the painted key screen
//   staticMs  median time from the navigation to the painted key screen, static copy
//   ratio     median over the runs of our page's navigation-to-paint time over the static
//             copy's, the two measured back to back (the program's own start has no match
//             in the static copy, so it is left out of the ratio and shown in paintMs)
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

const build = resolve(process.argv[2] || "build/linux");
const runs = Number(process.argv[3] || 15);
const bin = join(build, "trovane-setup");
const now = () => performance.timeOrigin + performance.now();

// Starts the program without a key in a fresh home; resolves once it has printed the address.
function start() {
  const home = mkdtempSync(join(tmpdir(), "trovane-bench-home-"));
  const startedAt = now();
  const proc = spawn(bin, [], {
    env: { ...process.env, HOME: home, APPDATA: join(home, "AppData"), TROVANE_BROWSER: "none", TROVANE_SITE: "http://127.0.0.1:9" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((done, fail) => {
    let out = "";
    proc.stdout.on("data", (c) => {
      out += c;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/launch\?code=[0-9a-f]{64}/);
      if (m) done({ url: m[0], startedAt, addressAt: now(), stop: () => (proc.kill("SIGKILL"), rmSync(home, { recursive: true, force: true })) });
    });
    proc.on("exit", (code) => fail(new Error(`the program ended with ${code}: ${out}`)));
  });
}

// The page as the program serves it, and every file it names, for the static copy.
async function capture() {
  const app = await start();
  try {
    const launched = await fetch(app.url, { redirect: "manual" });
    const cookie = launched.headers.get("set-cookie").split(";")[0];
    const get = async (path) => {
      const r = await fetch(new URL(path, app.url), { headers: { cookie } });
      if (!r.ok) throw new Error(`${path}: ${r.status}`);
      return { type: r.headers.get("content-type"), body: Buffer.from(await r.arrayBuffer()) };
    };
    const files = { "/": await get("/") };
    for (const [, path] of files["/"].body.toString().matchAll(/(?:url\(|href=")(\/[^)"?]+)/g)) files[path] ??= await get(path);
    // The start-up snapshot, for a page that asks for it.
    const init = await fetch(new URL("/call", app.url), {
      method: "POST",
      headers: { cookie, "Content-Type": "application/json" },
      body: JSON.stringify({ name: "app_init", args: [] }),
    });
    return { files, init: await init.text() };
  } finally {
    app.stop();
  }
}

// A minimal server in a process of its own: the captured files as they are, an event stream that
// says nothing, the captured start-up snapshot and an empty answer to every other call.
function serveStatic({ files, init }) {
  const dir = mkdtempSync(join(tmpdir(), "trovane-bench-static-"));
  const index = {};
  Object.entries(files).forEach(([path, f], i) => {
    writeFileSync(join(dir, String(i)), f.body);
    index[path] = { file: join(dir, String(i)), type: f.type };
  });
  const code = `
    const { readFileSync } = require("node:fs");
    const index = ${JSON.stringify(index)};
    const init = ${JSON.stringify(init)};
    const bodies = Object.fromEntries(Object.entries(index).map(([p, f]) => [p, readFileSync(f.file)]));
    require("node:http").createServer((req, res) => {
      const path = req.url.split("?")[0];
      if (path === "/events") return res.writeHead(200, { "Content-Type": "text/event-stream" }), res.write("retry: 1000\\n\\n");
      if (path === "/call") {
        let body = "";
        return req.on("data", (c) => (body += c)).on("end", () =>
          res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.parse(body).name === "app_init" ? init : '{"ok":true,"value":null}'));
      }
      if (!bodies[path]) return res.writeHead(404).end();
      res.writeHead(200, { "Content-Type": index[path].type, "Cache-Control": path === "/" ? "no-store" : "private, max-age=86400" }).end(bodies[path]);
    }).listen(0, "127.0.0.1", function () { console.log("http://127.0.0.1:" + this.address().port + "/"); });`;
  const proc = spawn(process.execPath, ["-e", code], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((done, fail) => {
    proc.stdout.once("data", (c) => done({ url: String(c).trim(), stop: () => (proc.kill("SIGKILL"), rmSync(dir, { recursive: true, force: true })) }));
    proc.on("exit", (code) => fail(new Error(`the static server ended with ${code}`)));
  });
}

// Notes when the key screen is first shown with its fonts, after the frame that paints it.
const watchKeyScreen = () => {
  const seen = () => {
    const k = document.getElementById("keyScreen");
    return k && !k.classList.contains("hidden");
  };
  const painted = () =>
    document.fonts.ready.then(() =>
      requestAnimationFrame(() => requestAnimationFrame(() => (window.__keyPaintedAt = performance.timeOrigin + performance.now()))),
    );
  new MutationObserver((_, obs) => {
    if (!seen()) return;
    obs.disconnect();
    painted();
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["class"] });
};

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};
const ms = (v) => `${Math.round(v)} ms`;
const kB = (n) => `${(n / 1000).toFixed(1)} kB`;

const captured = await capture();
const files = captured.files;
const stat = await serveStatic(captured);
const profile = mkdtempSync(join(tmpdir(), "trovane-bench-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
  viewport: { width: 960, height: 680 },
});
await context.addInitScript(watchKeyScreen);
try {
  // From the navigation to the painted key screen, in a tab that is open before.
  const paint = async (page, url) => {
    const navigatedAt = now();
    await page.goto(url, { waitUntil: "commit" });
    const painted = await (await page.waitForFunction(() => window.__keyPaintedAt, null, { polling: 5 })).jsonValue();
    return { navigatedAt, painted, origin: await page.evaluate(() => performance.timeOrigin) };
  };
  // The program's page: the browser's tab is open before the program starts, as the program's
  // own window would be on its way; what is counted is the program's start, the page's load
  // and its first paint. The driver's own step from the printed address to the navigation is
  // shown apart.
  const ours = async () => {
    const page = await context.newPage();
    const app = await start();
    try {
      const t = await paint(page, app.url);
      return { total: t.painted - app.startedAt, address: app.addressAt - app.startedAt, driver: t.origin - app.addressAt, load: t.painted - t.origin, nav: t.painted - t.navigatedAt };
    } finally {
      await page.close();
      app.stop();
    }
  };
  const copy = async () => {
    const page = await context.newPage();
    try {
      const t = await paint(page, stat.url);
      return t.painted - t.navigatedAt;
    } finally {
      await page.close();
    }
  };
  // Warm-up, not counted: the browser's first pages are slower than any later one.
  await ours();
  await copy();

  const total = [], address = [], driver = [], own = [], load = [], nav = [], still = [], ratio = [];
  for (let i = 0; i < runs; i++) {
    // Each pair back to back, in turns first, so that the machine's other work hits both alike.
    let o, s;
    if (i % 2) (s = await copy()), (o = await ours());
    else (o = await ours()), (s = await copy());
    total.push(o.total);
    address.push(o.address);
    driver.push(o.driver);
    own.push(o.total - o.driver);
    load.push(o.load);
    nav.push(o.nav);
    still.push(s);
    ratio.push(o.nav / s);
  }
  const range = (xs) => {
    const s = stats(xs);
    return `median ${ms(s.median)} (${ms(s.min)}–${ms(s.max)})`;
  };
  const fonts = Object.entries(files).filter(([p]) => p !== "/");
  const page = files["/"].body.length;
  console.log(`page size: ${kB(page)} (${page} bytes; keep under 250 kB), fonts apart: ${kB(fonts.reduce((n, [, f]) => n + f.body.length, 0))} in ${fonts.length} files`);
  console.log(`start to painted key screen: ${range(total)} over ${runs} runs; target under 250 ms`);
  console.log(`  of which the program prints its address: ${range(address)}`);
  console.log(`  the test driver's step to the navigation: ${range(driver)}`);
  console.log(`  the page's load and first paint, from the navigation: ${range(load)}`);
  console.log(`  without the driver's step (program start + page load and paint): ${range(own)}`);
  console.log(`navigation to painted key screen, our page: ${range(nav)}`);
  console.log(`  the same bytes from a minimal static server: ${range(still)}`);
  const r = stats(ratio);
  console.log(`  ratio, pair by pair: median ${r.median.toFixed(2)} (${r.min.toFixed(2)}–${r.max.toFixed(2)}); target at most 1.3`);
  console.log(JSON.stringify({ paintMs: Math.round(stats(total).median), staticMs: Math.round(stats(still).median), ratio: Number(r.median.toFixed(2)) }));
} finally {
  await context.close();
  stat.stop();
  rmSync(profile, { recursive: true, force: true });
}
