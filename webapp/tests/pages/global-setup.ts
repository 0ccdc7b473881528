import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { TestProject } from "vitest/node";
import { build } from "vite";
import { brokenPdf, pagesPdf, passwordPdf } from "./pdf-fixtures";
import { serveDist } from "./server";

declare module "vitest" {
  export interface ProvidedContext {
    baseUrl: string;
  }
}

const webapp = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

/** The policy the shell sends with every page, read where the shell has it. */
function shellContentSecurityPolicy(): string {
  const header = readFileSync(resolve(webapp, "../app-context/include/varnimoth/app_context/asset_serving.h"), "utf8");
  const match = /kContentSecurityPolicy\s*=\s*"([^"]+)"/.exec(header);
  if (!match) throw new Error("kContentSecurityPolicy not found in asset_serving.h");
  return match[1];
}

/** Builds the web UI (unless VDESK_WEB_TEST_DIST names a built one) and serves it on loopback. */
export default async function setup(project: TestProject) {
  let dist = process.env.VDESK_WEB_TEST_DIST;
  if (!dist) {
    dist = resolve(webapp, "test-results/dist");
    process.env.VDESK_WEB_OUT_DIR = dist;
    await build({ root: webapp, configFile: resolve(webapp, "vite.config.ts"), logLevel: "warn" });
  }
  const fixtures = new Map<string, Uint8Array>([
    ["/fixtures/two-pages.pdf", pagesPdf(2)],
    ["/fixtures/password.pdf", passwordPdf()],
    ["/fixtures/broken.pdf", brokenPdf()],
  ]);
  const server = await serveDist(dist, fixtures, { "content-security-policy": shellContentSecurityPolicy() });
  project.provide("baseUrl", server.url);
  return server.close;
}
