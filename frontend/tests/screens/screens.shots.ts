// Screenshots of every screen, in both themes and both languages, at the
// window's opening size and at its minimum. Run with `npm run screenshots`;
// the pictures land in screenshots/ (not kept in git). The browser test
// screens-check examines the same screens.
import { afterAll, beforeAll, describe, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, ROOT, type Browser } from "../browser/harness";
import { SCREENS, SIZES, VARIANTS, openScreen } from "./screens";

const OUT = join(ROOT, "screenshots");
let b: Browser;
beforeAll(async () => {
  mkdirSync(OUT, { recursive: true });
  b = await launch();
});
afterAll(async () => {
  await b?.close();
});

// SHOTS=home,settings limits a run to some screens.
const ONLY = process.env.SHOTS ? process.env.SHOTS.split(",") : null;

describe("screenshots", () => {
  for (const screen of SCREENS) {
    const name = screen[0];
    if (ONLY && !ONLY.includes(name)) continue;
    it(name, async () => {
      for (const size of SIZES) {
        for (const v of VARIANTS) {
          const app = await openScreen(b, screen, v, size);
          await app.page.screenshot({ path: join(OUT, `${name}-${v.theme}-${v.language}-${size.width}x${size.height}.png`) });
          if (name === "settings" || name === "audit") {
            await app.page.screenshot({ path: join(OUT, `${name}-${v.theme}-${v.language}-${size.width}x${size.height}-full.png`), fullPage: true });
          }
          await app.page.close();
        }
      }
    }, 180000);
  }
});
