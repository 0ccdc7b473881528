import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { checkServer } from "./reach";

describe("checkServer", () => {
  const servers: Server[] = [];
  const listen = async (handler: Parameters<typeof createServer>[1]) => {
    const server = createServer(handler);
    servers.push(server);
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  };
  let answering = "";
  let silent = "";
  beforeAll(async () => {
    answering = await listen((_, res) => res.writeHead(503).end("maintenance"));
    silent = await listen(() => undefined);
  });
  afterAll(() => {
    for (const s of servers) s.closeAllConnections(), s.close();
  });

  it("any HTTP answer counts as reachable, an error status too", async () => {
    await expect(checkServer(answering)).resolves.toBeUndefined();
  });

  it("a refused port fails with the reason", async () => {
    await expect(checkServer("http://127.0.0.1:9/")).rejects.toThrow(/ECONNREFUSED|fetch failed/);
  });

  it("a server that never answers fails after the time limit", async () => {
    await expect(checkServer(silent, 300)).rejects.toThrow("no answer within 0.3 s");
    await expect(checkServer(silent, 300)).rejects.toMatchObject({ why: "timed_out" });
  });

});
