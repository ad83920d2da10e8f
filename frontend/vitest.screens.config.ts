import { defineConfig } from "vitest/config";

// Screenshots of every screen (not a test run: nothing is asserted).
export default defineConfig({
  test: {
    include: ["tests/screens/**/*.shots.ts"],
    environment: "node",
    testTimeout: 180000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
