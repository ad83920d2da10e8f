// Serves the built pages on 127.0.0.1 under the application's content
// security policy and drives Debian's Chromium against them, with the fake
// backend installed as the page's shell bridge before any page script runs.

import { createServer, type Server } from "node:http";
import { readFileSync, existsSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { build } from "esbuild";
import { chromium, type Browser as PwBrowser, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import type { FakeBackend, FakeConfig } from "../fake/fakeBackend";

export const ROOT = resolve(__dirname, "../..");
export const DIST = join(ROOT, "dist");
export const RESULTS = join(ROOT, "test-results");

export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self' ws: wss: http: https:; media-src 'self' blob:";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

export function startServer(): Promise<{ server: Server; url: string }> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("dist/ is missing: run `npm run build` first");
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const rel = normalize(path === "/" ? "/index.html" : path).replace(/^(\.\.[/\\])+/, "");
    if (rel === "/favicon.ico") {
      // The browser asks for it on its own; the page names no icon.
      res.writeHead(204).end();
      return;
    }
    const file = join(DIST, rel);
    if (!file.startsWith(DIST) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end("not found");
      return;
    }
    res.writeHead(200, {
      "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
      "Content-Security-Policy": CSP,
      "Cache-Control": "no-store",
    });
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const addr = server.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      ok({ server, url: `http://127.0.0.1:${port}/` });
    }),
  );
}

let fakeBundle: string | null = null;

async function fakeScript(): Promise<string> {
  if (fakeBundle) return fakeBundle;
  const out = await build({
    entryPoints: [join(ROOT, "tests/fake/install.ts")],
    bundle: true,
    write: false,
    format: "iife",
    target: "es2022",
    platform: "browser",
  });
  fakeBundle = out.outputFiles[0].text;
  return fakeBundle;
}

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface Browser {
  browser: PwBrowser;
  url: string;
  close(): Promise<void>;
}

// The browser of a test file's tests: launched before them and closed after them. Its fields are
// there once the tests run.
export function sharedBrowser(): Browser {
  const shared = {} as Browser;
  beforeAll(async () => {
    Object.assign(shared, await launch());
  });
  afterAll(async () => {
    await shared.close?.();
  });
  return shared;
}

export async function launch(): Promise<Browser> {
  const { server, url } = await startServer();
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    browser,
    url,
    async close() {
      await browser.close().catch(() => {});
      await new Promise((r) => server.close(r));
    },
  };
}

export interface OpenOptions {
  // Runs in the page right after the fake is installed, before the app starts.
  setup?: (fake: FakeBackend) => void;
  // A script run after `setup`, before the app starts.
  init?: string;
  clock?: boolean;
  colorScheme?: "dark" | "light";
  viewport?: { width: number; height: number };
}

export interface AppPage {
  page: Page;
  errors: string[];
  consoleErrors: string[];
  fake<T>(fn: (fake: FakeBackend) => T): Promise<T>;
  fakeWith<T, A>(fn: (fake: FakeBackend, arg: A) => T, arg: A): Promise<T>;
}

export async function openApp(b: Browser, config: FakeConfig = {}, opts: OpenOptions = {}): Promise<AppPage> {
  // Every page gets a context of its own, so a fake clock never reaches
  // another test's page.
  const context = await b.browser.newContext({ viewport: opts.viewport ?? { width: 1280, height: 800 } });
  if (opts.clock) {
    // Installed and paused before any page exists: the page starts at
    // exactly this time and time stands still until a test moves it by a
    // relative step (runFor / fastForward).
    const start = new Date("2026-03-01T12:00:00Z").getTime();
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start);
  }
  const page = await context.newPage();
  page.on("close", () => void context.close().catch(() => {}));
  page.setDefaultTimeout(20000);
  const errors: string[] = [];
  const consoleErrors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  await page.addInitScript({
    content: `${await fakeScript()}
window.__vzrInstallFake(${JSON.stringify(config)});
window.__cspViolations = [];
document.addEventListener("securitypolicyviolation", (e) => window.__cspViolations.push(e.violatedDirective + " " + e.blockedURI));`,
  });
  if (opts.setup) await page.addInitScript({ content: `(${opts.setup.toString()})(window.__VZR_FAKE__);` });
  if (opts.init) await page.addInitScript({ content: opts.init });
  if (opts.colorScheme) await page.emulateMedia({ colorScheme: opts.colorScheme });
  await page.goto(b.url);
  return {
    page,
    errors,
    consoleErrors,
    fake: (fn) => page.evaluate(`(${fn.toString()})(window.__VZR_FAKE__)`) as never,
    fakeWith: (fn, arg) => page.evaluate(`(${fn.toString()})(window.__VZR_FAKE__, ${JSON.stringify(arg)})`) as never,
  };
}

export const FP_HOST = "a1b2:c3d4:e5f6:0718:293a:4b5c:6d7e:8f90";
export const FP_OTHER = "ffff:eeee:dddd:cccc:bbbb:aaaa:9999:8888";
