// Builds the pages when they are missing or older than their sources, then
// runs the browser tests against dist/.
import { existsSync, readdirSync, statSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { spawnSync } from "node:child_process";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");

function newest(path) {
  if (!existsSync(path)) return 0;
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  return Math.max(0, ...readdirSync(path).map((n) => newest(join(path, n))));
}

const built = join(root, "dist", "index.html");
const sources = ["src", "index.html", "package.json", "package-lock.json", "vite.config.ts", "tailwind.config.js", "postcss.config.js", "tsconfig.json"];
const stale = !existsSync(built) || Math.max(...sources.map((s) => newest(join(root, s)))) > statSync(built).mtimeMs;

const run = (args) => spawnSync("npm", args, { cwd: root, stdio: "inherit" }).status ?? 1;

if (stale) {
  console.log("test:browser: building dist/ first");
  const status = run(["run", "build"]);
  if (status !== 0) {
    console.error("test:browser: FAILED (build failed)");
    process.exit(status);
  }
} else {
  console.log("test:browser: dist/ is up to date");
}

const status = run(["exec", "--", "vitest", "run", "--config", "vitest.browser.config.ts"]);
console.log(status === 0 ? "test:browser: PASSED" : "test:browser: FAILED");
process.exit(status);
