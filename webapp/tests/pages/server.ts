// Serves the built web UI the way the window shell does: a path names a file, else
// path + ".html", else path + "/index.html", else the entry page, with the shell's
// headers. "/fixtures/" holds test files.
import { readFile, stat } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join } from "node:path";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".pdf": "application/pdf",
  ".wasm": "application/wasm",
};

async function isFile(path: string) {
  return (await stat(path).catch(() => undefined))?.isFile() ?? false;
}

export async function serveDist(dist: string, fixtures: Map<string, Uint8Array>, headers: Record<string, string> = {}) {
  const server: Server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    const fixture = fixtures.get(url.pathname);
    if (fixture) {
      res.writeHead(200, { ...headers, "content-type": TYPES[extname(url.pathname)] ?? "application/octet-stream" });
      res.end(fixture);
      return;
    }
    let path = decodeURIComponent(url.pathname).replace(/\/$/, "").replace(/^\//, "") || "index.html";
    if (path.split("/").includes("..")) path = "index.html";
    let file = "";
    for (const candidate of [path, `${path}.html`, `${path}/index.html`, "index.html"]) {
      if (await isFile(join(dist, candidate))) {
        file = candidate;
        break;
      }
    }
    res.writeHead(200, { ...headers, "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(await readFile(join(dist, file)));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise<void>((r) => server.close(() => r())) };
}
