// Starts the programs under test and a headless Chromium for the browser tests.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const ADDRESS = /http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\//;

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

// Runs `bin` until it prints the page's address; resolves with the process and the address.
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
        resolve({ proc, url: m[0], output: () => out });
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

// A headless Chromium with a fresh profile of its own.
export async function openBrowser() {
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
    viewport: { width: 960, height: 680 },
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
        path: u.pathname,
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
