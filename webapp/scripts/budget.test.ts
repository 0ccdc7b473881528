import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { expect, it } from "vitest";
// @ts-expect-error: a plain Node script without type declarations
import { initialLoad } from "./budget.mjs";

function folder(files: Record<string, string>): string {
  const root = mkdtempSync(join(tmpdir(), "budget-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

it("the first load follows static imports and style sheets, not dynamic imports", () => {
  const dist = folder({
    "index.html": '<script type="module" src="/assets/a.js"></script><link rel="stylesheet" href="/assets/a.css">',
    "assets/a.js": 'import{x}from"./b.js";import"./c.js";const v=()=>import("./viewer.js");',
    "assets/b.js": "export const x=1;",
    "assets/c.js": "",
    "assets/a.css": "body{}",
    "assets/viewer.js": "GlobalWorkerOptions.workerSrc='w'",
  });
  const load = initialLoad(dist);
  expect(load.files.map((f: { file: string }) => f.file).sort()).toEqual(
    ["/assets/a.css", "/assets/a.js", "/assets/b.js", "/assets/c.js", "/index.html"],
  );
  expect(load.pdfLibrary).toEqual([]);
  expect(load.total).toBeGreaterThan(0);
});

it("a PDF library imported statically is reported", () => {
  const dist = folder({
    "index.html": '<script type="module" src="/assets/a.js"></script>',
    "assets/a.js": 'import"./pdf.js";',
    "assets/pdf.js": "GlobalWorkerOptions.workerSrc='w'",
  });
  expect(initialLoad(dist).pdfLibrary).toEqual(["/assets/pdf.js"]);
});
