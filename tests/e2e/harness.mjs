// Starts the programs under test and a headless Chromium for the browser tests.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

// What the tests of one file leave to undo, last first; each file runs `after(runCleanups)`.
const cleanups = [];
export function onCleanup(fn) {
  cleanups.push(fn);
}
export async function runCleanups() {
  while (cleanups.length) await cleanups.pop()();
}

// The launch address that the programs print: a one-time code, traded for the session cookie.
export const ADDRESS = /http:\/\/127\.0\.0\.1:\d+\/launch\?code=[0-9a-f]{64}/;

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Runs `bin` until it prints the page's launch address; resolves with the process, that address
// (`url`) and the page's own address (`page`).
export function startProgram(bin, args = [], env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    const timer = setTimeout(() => {
      proc.kill("SIGKILL");
      reject(new Error(`${bin} printed no address:\n${out}`));
    }, 20000);
    proc.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(ADDRESS);
      if (m) {
        clearTimeout(timer);
        resolve({ proc, url: m[0], page: new URL("/", m[0]).href, output: () => out });
      }
    });
    proc.stderr.on("data", (chunk) => (out += chunk));
    proc.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${bin} ended with ${code} before printing an address:\n${out}`));
    });
  });
}

export function stopProgram(p) {
  if (p && p.proc.exitCode === null) p.proc.kill("SIGKILL");
}

// Opens a launch address in `page`: its answer sets the session cookie and opens the page from
// there. Resolves with that first answer once the page has loaded.
export async function launch(page, url) {
  const r = await page.goto(url);
  if (r.ok()) await page.waitForURL(new URL("/", url).href);
  return r;
}

// Opens the program's page in `page`. The printed code lets in only the first browser; the
// others get that browser's session cookie, as a second tab of it would have.
export async function openApp(page, app) {
  if (!app.cookies) {
    const r = await launch(page, app.url);
    if (!r.ok()) throw new Error(`the launch address was refused: ${r.status()}`);
    app.cookies = await page.context().cookies(app.page);
    return;
  }
  await page.context().addCookies(app.cookies);
  await page.goto(app.page);
}

// A headless Chromium with a fresh profile of its own.
export async function openBrowser(viewport = { width: 960, height: 680 }) {
  const profile = tempDir("trovane-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
    ],
    viewport,
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A raw request with a Host header of our choosing (browsers do not let a page set it).
export async function rawRequest(url, { method = "GET", host, body, headers = {} } = {}) {
  const { request } = await import("node:http");
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: "127.0.0.1",
        port: u.port,
        path: u.pathname + u.search,
        method,
        headers: { Host: host ?? u.host, "Content-Length": Buffer.byteLength(body ?? ""), ...headers },
      },
      (res) => {
        let data = "";
        res.on("data", (c) => (data += c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
      },
    );
    req.on("error", reject);
    if (body) req.write(body);
    req.end();
  });
}

// The real program with TROVANE_BROWSER=none, a temporary home and its own application data
// folder; stopped and removed at cleanup.
export async function startApp(env = {}, args = []) {
  const home = tempDir("trovane-home-");
  const appData = join(home, "AppData", "Roaming");
  const app = await startProgram(process.env.TROVANE_SETUP_BIN, args, {
    TROVANE_BROWSER: "none",
    HOME: home,
    APPDATA: appData,
    TROVANE_SITE: "http://127.0.0.1:9",
    ...env,
  });
  onCleanup(() => {
    stopProgram(app);
    rmSync(home, { recursive: true, force: true });
  });
  return { ...app, home, stateDir: join(appData, "trovane-setup") };
}

export const haveGateway = !!process.env.FAKE_GATEWAY_BIN && existsSync(process.env.FAKE_GATEWAY_BIN);

// Starts the fake gateway for `key` (with more of its options in `args`); resolves with its
// base address and a way to switch its mode.
export function startGateway(key, args = []) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.env.FAKE_GATEWAY_BIN, ["--key", key, ...args], { stdio: ["ignore", "pipe", "inherit"] });
    onCleanup(() => proc.kill("SIGTERM"));
    let out = "";
    proc.stdout.on("data", (c) => {
      out += c;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+/);
      if (m) {
        const base = m[0];
        const mode = async (name, delay = 0) => {
          const r = await fetch(`${base}/_fake/mode?delay=${delay}`, { method: "POST", body: name });
          if (!r.ok) throw new Error(`fake gateway refused mode ${name}: ${r.status}`);
        };
        resolve({ base, mode });
      }
    });
    proc.on("exit", (code) => reject(new Error(`fake gateway ended with ${code}: ${out}`)));
  });
}

// A page in a fresh headless Chromium, closed at cleanup.
export async function newPage(viewport) {
  const browser = await openBrowser(viewport);
  onCleanup(() => browser.close());
  return browser.context.newPage();
}

// Keeps the host's last "done" event as window.done, for a test to read what the card was told.
export async function keepDoneEvent(page) {
  await page.evaluate(() => {
    const own = window.__ev;
    window.__ev = (ev) => (ev.type === "done" && (window.done = ev), own(ev));
  });
}

// Saves a screenshot of the page under the build folder, for a person to look at.
export async function screenshot(page, name) {
  const dir = process.env.E2E_SCREENSHOTS || join(tmpdir(), "trovane-screenshots");
  mkdirSync(dir, { recursive: true });
  // Fade-ins and sliding bars shown as they end, not halfway.
  await page.screenshot({ path: join(dir, `${name}.png`), animations: "disabled" });
}
