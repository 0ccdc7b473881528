import { cpSync, readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

const here = dirname(fileURLToPath(import.meta.url));
const pdfjsDir = resolve(here, "node_modules/pdfjs-dist");

/** The program's build id: given by the native build, else the default in its CMakeLists.txt. */
function buildId(): string {
  if (process.env.VDESK_BUILD_ID) return process.env.VDESK_BUILD_ID;
  const cmake = readFileSync(resolve(here, "../CMakeLists.txt"), "utf8");
  const match = /set\(BUILD_ID "([^"]+)"/.exec(cmake);
  if (!match) throw new Error("BUILD_ID not found in CMakeLists.txt");
  return match[1];
}

/** pdf.js data files the viewer loads on demand: character maps, standard fonts, image decoders, licence. */
function pdfjsData(): Plugin {
  let outDir = "";
  return {
    name: "varnimoth-pdfjs-data",
    apply: "build",
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    writeBundle() {
      const web = resolve(outDir, "pdfjs-viewer/web");
      for (const folder of ["cmaps", "standard_fonts", "wasm"]) {
        cpSync(resolve(pdfjsDir, folder), resolve(web, folder), { recursive: true });
      }
    },
    generateBundle() {
      const version = JSON.parse(readFileSync(resolve(pdfjsDir, "package.json"), "utf8")).version;
      this.emitFile({ type: "asset", fileName: "pdfjs-viewer/VERSION", source: `${version}\n` });
      this.emitFile({ type: "asset", fileName: "pdfjs-viewer/LICENSE", source: readFileSync(resolve(pdfjsDir, "LICENSE")) });
    },
  };
}

export default defineConfig({
  define: {
    __BUILD_ID__: JSON.stringify(buildId()),
    __PLATFORM_SITE__: JSON.stringify(process.env.VDESK_PLATFORM_SITE ?? ""),
  },
  build: {
    // The native build puts the web UI into its own build tree.
    outDir: process.env.VDESK_WEB_OUT_DIR || "dist",
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      input: {
        index: resolve(here, "index.html"),
        viewer: resolve(here, "pdfjs-viewer/web/viewer.html"),
      },
    },
  },
  plugins: [pdfjsData()],
});
