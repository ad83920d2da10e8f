import { defineConfig } from "vitest/config";

// Browser tests: Node-side test files that drive Chromium against the built
// pages in dist/.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    testTimeout: 60000,
    hookTimeout: 60000,
    // What the page must come to show, it may take its time to show on a busy machine: the
    // limit only guards against a hang.
    expect: { poll: { timeout: 15000 } },
    // Each file drives its own Chromium, which waits on the page much of the time: two files at a
    // time keep two cores busy.
    fileParallelism: true,
    maxWorkers: 2,
    minWorkers: 1,
    reporters: ["default"],
  },
});
