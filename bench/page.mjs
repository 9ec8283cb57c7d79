// The page's two figures: the size of the page as the program serves it (fonts inlined), and
// the time from starting the program to the key screen painted in headless Chromium, of which
// the program's own start (until it prints the page's address) is shown apart.
// Usage: node bench/page.mjs [BUILD_DIR] [RUNS]   (defaults build/linux and 15)
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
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

const profile = mkdtempSync(join(tmpdir(), "trovane-bench-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
  viewport: { width: 960, height: 680 },
});
await context.addInitScript(watchKeyScreen);
try {
  // The page as served, with the bridge and the inlined fonts.
  const first = await start();
  // The launch code gives the session cookie that the page wants.
  const launched = await fetch(first.url, { redirect: "manual" });
  const cookie = launched.headers.get("set-cookie").split(";")[0];
  const body = Buffer.from(await (await fetch(new URL("/", first.url), { headers: { cookie } })).arrayBuffer());
  first.stop();
  // A warm-up run, not counted: the browser's first page is slower than any later one.
  {
    const app = await start();
    const page = await context.newPage();
    await page.goto(app.url);
    await page.waitForFunction(() => window.__keyPaintedAt);
    await page.close();
    app.stop();
  }

  // The browser's tab is open before the program starts, as the program's own window would be
  // on its way; what is counted is the program's start, the page's load and its first paint.
  // The driver's own step from the printed address to the navigation is shown apart.
  const total = [], address = [], driver = [], own = [], load = [];
  for (let i = 0; i < runs; i++) {
    const page = await context.newPage();
    const app = await start();
    await page.goto(app.url, { waitUntil: "commit" });
    const painted = await (await page.waitForFunction(() => window.__keyPaintedAt, null, { polling: 5 })).jsonValue();
    const navigated = await page.evaluate(() => performance.timeOrigin);
    total.push(painted - app.startedAt);
    address.push(app.addressAt - app.startedAt);
    driver.push(navigated - app.addressAt);
    own.push(app.addressAt - app.startedAt + painted - navigated);
    load.push(painted - navigated);
    await page.close();
    app.stop();
  }
  const range = (xs) => {
    const s = stats(xs);
    return `median ${ms(s.median)} (${ms(s.min)}–${ms(s.max)})`;
  };
  console.log(`page size: ${(body.length / 1000).toFixed(1)} kB (${body.length} bytes; keep under 250 kB)`);
  console.log(`start to painted key screen: ${range(total)} over ${runs} runs; target under 250 ms`);
  console.log(`  of which the program prints its address: ${range(address)}`);
  console.log(`  the test driver's step to the navigation: ${range(driver)}`);
  console.log(`  the page's load and first paint, from the navigation: ${range(load)}`);
  console.log(`  without the driver's step (program start + page load and paint): ${range(own)}`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
