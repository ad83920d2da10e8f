// Every screen that `npm run screenshots` pictures, in both themes and both
// languages, at the window's opening size and at its minimum, examined as a
// person reads it: no text cut off, every text at 4.5:1 contrast or more
// against what lies behind it, and no English word on a Turkish screen
// besides the backend's own texts.
import { describe, expect, it } from "vitest";
import { sharedBrowser } from "./harness";
import { examine, TRACK_BACKEND_TEXTS, type Finding } from "./readable";
import { SCREENS, SIZES, VARIANTS, openScreen } from "../screens/screens";

const b = sharedBrowser();

// Pages examined at once.
const AT_ONCE = 4;

async function eachAtOnce<T>(jobs: T[], run: (job: T) => Promise<void>): Promise<void> {
  let next = 0;
  await Promise.all(
    Array.from({ length: AT_ONCE }, async () => {
      while (next < jobs.length) await run(jobs[next++]);
    }),
  );
}

describe("every screen reads well", () => {
  for (const screen of SCREENS) {
    // SHOTS=home,settings limits a run to some screens, as for the screenshots.
    if (process.env.SHOTS && !process.env.SHOTS.split(",").includes(screen[0])) continue;
    it(screen[0], async () => {
      const found: string[] = [];
      // Each variant opens once at the first size and is then brought to the others, as a
      // person resizing the window would.
      await eachAtOnce(VARIANTS, async (v) => {
        const app = await openScreen(b, screen, v, SIZES[0], TRACK_BACKEND_TEXTS);
        try {
          for (const size of SIZES) {
            if (size !== SIZES[0]) {
              await app.page.setViewportSize(size);
              await app.page.waitForTimeout(300);
            }
            const findings: Finding[] = await examine(app.page, v.language);
            for (const f of findings) found.push(`${v.theme} ${v.language} ${size.width}x${size.height} ${f.kind}: "${f.text}" (${f.where}) ${f.detail}`);
          }
        } finally {
          await app.page.close();
        }
      });
      expect(found.sort()).toEqual([]);
    }, 120000);
  }
});
