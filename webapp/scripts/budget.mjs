// Size budget of the built web UI, checked after every build:
// - the first load of the app (index.html with the scripts and style sheets it pulls
//   in statically) at most 100 KB once Brotli-compressed as the program embeds it;
// - the PDF library never part of that first load (it loads with its viewer page only).
import { readFileSync } from "node:fs";
import { join, posix } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

export const INITIAL_LOAD_BUDGET = 100_000;

const stored = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

/** Files of the first load of a page: its scripts, style sheets and preloads, and their static imports. */
export function initialFiles(dist, page = "/index.html") {
  const seen = new Set([page]);
  const queue = [page];
  const html = readFileSync(join(dist, page), "utf8");
  for (const m of html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="(\/[^"]+)"/g)) {
    if (/\.(m?js|css)$/.test(m[1]) && !seen.has(m[1])) seen.add(m[1]), queue.push(m[1]);
  }
  while (queue.length) {
    const file = queue.shift();
    if (!/\.m?js$/.test(file)) continue;
    const code = readFileSync(join(dist, file), "utf8");
    // Static imports only: `import(` is a dynamic import and loads later.
    for (const m of code.matchAll(/(?:\bfrom|\bimport)\s*["'](\.{1,2}\/[^"']+)["']/g)) {
      const target = posix.join(posix.dirname(file), m[1]);
      if (!seen.has(target)) seen.add(target), queue.push(target);
    }
  }
  return [...seen];
}

export function initialLoad(dist) {
  const files = initialFiles(dist);
  const sizes = files.map((f) => ({ file: f, stored: stored(readFileSync(join(dist, f))) }));
  const pdfLibrary = files.filter((f) => readFileSync(join(dist, f), "utf8").includes("GlobalWorkerOptions"));
  return { files: sizes, total: sizes.reduce((a, s) => a + s.stored, 0), pdfLibrary };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const dist = process.argv[2] || process.env.VDESK_WEB_OUT_DIR || "dist";
  const load = initialLoad(dist);
  const problems = [];
  if (load.total > INITIAL_LOAD_BUDGET)
    problems.push(`first load is ${load.total} bytes compressed, over the budget of ${INITIAL_LOAD_BUDGET}`);
  if (load.pdfLibrary.length) problems.push(`the PDF library is part of the first load: ${load.pdfLibrary.join(", ")}`);
  console.log(`web UI first load: ${load.total} bytes compressed in ${load.files.length} files`);
  if (problems.length) {
    for (const p of problems) console.error(`budget: ${p}`);
    process.exit(1);
  }
}
