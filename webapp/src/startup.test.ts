import { afterEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_OBJECT, DESKTOP_FLAG } from "./bridge";
import { readConnectorStatus, readLocalServerStatus } from "./replies";
import { chooseServer, desktopStartup } from "./startup";

const local = (running: boolean) =>
  readLocalServerStatus({ installed: true, running, publicUrl: "http://localhost:19630", bootstrapCode: "BOOT" });
const connector = (server_url?: string) => readConnectorStatus({ configured: !!server_url, server_url });

it.each([
  ["stored remote address stops a running local server", "https://s.example", connector(), local(true),
    { address: "https://s.example", bootstrapCode: undefined, stopLocal: true }],
  ["a stopped local server is left alone", "https://s.example", connector(), local(false),
    { address: "https://s.example", bootstrapCode: undefined, stopLocal: false }],
  ["the local server's address offers its bootstrap code", "http://127.0.0.1:19630", connector(), local(true),
    { address: "http://127.0.0.1:19630", bootstrapCode: "BOOT", stopLocal: false }],
  ["the connector's address when none is stored", undefined, connector("https://c.example"), local(true),
    { address: "https://c.example", bootstrapCode: undefined, stopLocal: true }],
  ["a running local server's address last", undefined, undefined, local(true),
    { address: "http://localhost:19630", bootstrapCode: "BOOT", stopLocal: false }],
  ["no address at all", undefined, undefined, local(false), { address: undefined, bootstrapCode: undefined, stopLocal: false }],
] as const)("%s", (_, stored, c, l, expected) => {
  expect(chooseServer(stored, c, l)).toEqual(expected);
});

describe("desktop start-up with a stored remote address and a running local server", () => {
  const g = globalThis as Record<string, unknown>;
  afterEach(() => {
    vi.unstubAllGlobals();
    delete g[DESKTOP_FLAG];
    delete g[BRIDGE_OBJECT];
  });

  it.each([
    ["main", true],
    ["print", false],
    ["link-1", false],
    [undefined, false],
  ])("window %s: stops the local server %s", async (label, stops) => {
    const stored = new Map([["varnimoth.serverUrl", "https://s.example"]]);
    vi.stubGlobal("localStorage", { getItem: (k: string) => stored.get(k) ?? null });
    const replies: Record<string, unknown> = {
      local_server_status: { installed: true, running: true, publicUrl: "http://localhost:19630", bootstrapCode: "BOOT" },
      status: { configured: false },
      local_server_stop: { installed: true, running: false },
    };
    const invoke = vi.fn((name: string) => Promise.resolve(replies[name]));
    g[DESKTOP_FLAG] = true;
    g[BRIDGE_OBJECT] = label === undefined ? { invoke } : { invoke, windowLabel: label };

    await expect(desktopStartup()).resolves.toEqual({ address: "https://s.example", bootstrapCode: undefined });
    const names = invoke.mock.calls.map(([name]) => name);
    expect(names.includes("local_server_stop")).toBe(stops);
  });
});
