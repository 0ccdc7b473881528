import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __BUILD_ID__: JSON.stringify("test-build"), __PLATFORM_SITE__: JSON.stringify("") },
  test: {
    projects: [
      {
        extends: true,
        test: { name: "unit", include: ["src/**/*.test.ts", "scripts/**/*.test.ts"], environment: "node" },
      },
      {
        extends: true,
        test: {
          name: "pages",
          include: ["tests/pages/**/*.test.ts"],
          environment: "node",
          globalSetup: ["tests/pages/global-setup.ts"],
          testTimeout: 60_000,
          hookTimeout: 120_000,
          // A page under a busy machine can take seconds to react: the poll
          // waits as long as the pages' own locator waits (browser.ts).
          expect: { poll: { timeout: 15_000 } },
        },
      },
    ],
  },
});
