import { afterEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_OBJECT, CommandFailure, DESKTOP_FLAG, DESKTOP_ONLY, invoke, isDesktop, listen } from "./bridge";
import { captureWebview, saveConfig } from "./commands";

const g = globalThis as Record<string, unknown>;

function installShell(flag: unknown, impl: (name: string, args: unknown) => unknown) {
  const spy = vi.fn(impl);
  g[DESKTOP_FLAG] = flag;
  g[BRIDGE_OBJECT] = { invoke: spy };
  return spy;
}

afterEach(() => {
  delete g[DESKTOP_FLAG];
  delete g[BRIDGE_OBJECT];
});

describe("outside the desktop program", () => {
  it.each([undefined, false, "true", 1])("flag %s: every call fails at once and reaches no shell", async (flag) => {
    const spy = installShell(flag, () => Promise.resolve("reached"));
    if (flag === undefined) delete g[DESKTOP_FLAG];
    expect(isDesktop()).toBe(false);
    await expect(invoke("status")).rejects.toThrow(DESKTOP_ONLY);
    await expect(saveConfig("code")).rejects.toBeInstanceOf(CommandFailure);
    expect(spy).not.toHaveBeenCalled();
  });

  it("a flag without an invoke function fails the same way", async () => {
    g[DESKTOP_FLAG] = true;
    await expect(invoke("status")).rejects.toThrow(DESKTOP_ONLY);
  });
});

describe("in the desktop program", () => {
  it("sends the name and the exact argument keys, the configuration code trimmed", async () => {
    const spy = installShell(true, () => Promise.resolve("ok"));
    await expect(saveConfig("  abc.def \n")).resolves.toBe("ok");
    expect(spy).toHaveBeenCalledWith("save_config", { daemonInstallConfig: "abc.def" });
    await invoke("status");
    expect(spy).toHaveBeenLastCalledWith("status", {});
  });

  it("turns a Base64 byte reply back into bytes", async () => {
    const spy = installShell(true, () => Promise.resolve({ $bytes: btoa("\xff\xd8\xff\x00\x01") }));
    const bytes = await captureWebview({ x: 1, y: 2, w: 30, h: 40 }, 800);
    expect(Array.from(bytes)).toEqual([0xff, 0xd8, 0xff, 0x00, 0x01]);
    expect(spy).toHaveBeenCalledWith("capture_webview", {
      rect: { x: 1, y: 2, w: 30, h: 40 },
      viewportWidth: 800,
      maxEdge: 4096,
      quality: 90,
    });
  });

  it("accepts a Uint8Array or ArrayBuffer byte reply, and refuses a capture reply that is not bytes", async () => {
    installShell(true, () => Promise.resolve(new Uint8Array([9, 8])));
    expect(Array.from(await captureWebview({ x: 0, y: 0, w: 1, h: 1 }, 1))).toEqual([9, 8]);
    installShell(true, () => Promise.resolve(new Uint8Array([1, 2]).buffer));
    expect(Array.from(await captureWebview({ x: 0, y: 0, w: 1, h: 1 }, 1))).toEqual([1, 2]);
    installShell(true, () => Promise.resolve("not bytes"));
    await expect(captureWebview({ x: 0, y: 0, w: 1, h: 1 }, 1)).rejects.toThrow();
  });

  it.each([
    ["a text error", "保存失败：disk full", "保存失败：disk full", undefined],
    ["a CommandError object", { code: "env_unsupported", message: "WSL" }, "WSL", "env_unsupported"],
    ["an Error", new Error("boom"), "boom", undefined],
  ])("rejects %s as a CommandFailure with its text", async (_, error, text, code) => {
    installShell(true, () => Promise.reject(error));
    const failure = await invoke("local_server_start").catch((e) => e);
    expect(failure).toBeInstanceOf(CommandFailure);
    expect(failure.message).toBe(text);
    expect(failure.code).toBe(code);
  });

  it("settles once even when the shell throws or answers without a promise", async () => {
    installShell(true, () => {
      throw new Error("bridge gone");
    });
    await expect(invoke("status")).rejects.toThrow("bridge gone");
    installShell(true, () => ({ configured: true }));
    await expect(invoke("status")).resolves.toEqual({ configured: true });
  });
});

describe("events from the shell", () => {
  it("reach the handler with their payload until it stops listening", () => {
    const handlers: ((e: { event: string; payload: unknown }) => void)[] = [];
    g[DESKTOP_FLAG] = true;
    g[BRIDGE_OBJECT] = {
      invoke: () => Promise.resolve(null),
      listen: (_: string, cb: (e: { event: string; payload: unknown }) => void) => {
        handlers.push(cb);
        return () => handlers.splice(handlers.indexOf(cb), 1);
      },
    };
    const seen: unknown[] = [];
    const stop = listen("quit-failed", (p) => seen.push(p));
    handlers.forEach((h) => h({ event: "quit-failed", payload: { message: "x" } }));
    stop();
    expect(handlers).toHaveLength(0);
    expect(seen).toEqual([{ message: "x" }]);
  });

  it("never arrive outside the desktop program or from a shell without listen", () => {
    expect(() => listen("quit-failed", () => {})()).not.toThrow();
    installShell(true, () => Promise.resolve(null));
    expect(() => listen("quit-failed", () => {})()).not.toThrow();
  });
});
