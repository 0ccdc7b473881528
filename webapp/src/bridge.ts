// The page side of the desktop program's command bridge.
//
// What this module expects of the window shell: an initialization script that
// runs in every page before the page's own scripts and defines
//
//   window.__VARNIMOTH_DESKTOP__ = true
//   window.__VARNIMOTH__ = { invoke(name: string, args: object): Promise<unknown>,
//                            listen(event: string, handler: ({ payload }) => void): () => void,
//                            windowLabel: string, ... }
//
// `windowLabel` names the shell window the page is in ("main" for the main
// window; the print window and the link windows have labels of their own).
//
// `invoke` sends one command call and settles once: it resolves with the
// command's success value (parsed JSON) and rejects with its error value (a
// string, or a {code, message} object for the local-server commands that say
// so). A raw-bytes success reply (the JPEG of `capture_webview`) crosses the
// bridge as Base64 and reaches the page as bytes: a Uint8Array from the
// shell's own script, or {"$bytes": "<Base64>"}, which this module decodes.
//
// Outside the desktop program (an ordinary browser) every call fails at once
// with DESKTOP_ONLY and nothing is sent anywhere.

export const DESKTOP_FLAG = "__VARNIMOTH_DESKTOP__";
export const BRIDGE_OBJECT = "__VARNIMOTH__";
export const BYTES_KEY = "$bytes";
export const DESKTOP_ONLY = "该能力仅在桌面端可用";

export type CommandArgs = Record<string, unknown>;

interface ShellBridge {
  invoke(name: string, args: CommandArgs): unknown;
  listen?(event: string, handler: (e: { event: string; payload: unknown }) => void): unknown;
}

/** An error reply of a command, kept as text for display; `code` is set for {code, message} errors. */
export class CommandFailure extends Error {
  readonly code: string | undefined;
  constructor(message: string, code?: string) {
    super(message);
    this.name = "CommandFailure";
    this.code = code;
  }
}

function shellGlobals(): Record<string, unknown> {
  return globalThis as unknown as Record<string, unknown>;
}

/** True when the page runs inside the desktop program's window shell. */
export function isDesktop(): boolean {
  return shellGlobals()[DESKTOP_FLAG] === true;
}

function shellBridge(): ShellBridge | undefined {
  if (!isDesktop()) return undefined;
  const bridge = shellGlobals()[BRIDGE_OBJECT] as ShellBridge | undefined;
  return bridge && typeof bridge.invoke === "function" ? bridge : undefined;
}

/** The label of the shell window the page is in; undefined outside the desktop program. */
export function windowLabel(): string | undefined {
  if (!isDesktop()) return undefined;
  const label = (shellGlobals()[BRIDGE_OBJECT] as { windowLabel?: unknown } | undefined)?.windowLabel;
  return typeof label === "string" ? label : undefined;
}

function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function isBytesReply(value: unknown): value is Record<typeof BYTES_KEY, string> {
  return (
    typeof value === "object" &&
    value !== null &&
    !Array.isArray(value) &&
    Object.keys(value).length === 1 &&
    typeof (value as Record<string, unknown>)[BYTES_KEY] === "string"
  );
}

/** Turns any error value of the shell into a CommandFailure with a readable text. */
export function toFailure(error: unknown): CommandFailure {
  if (error instanceof CommandFailure) return error;
  if (typeof error === "string") return new CommandFailure(error);
  if (error instanceof Error) return new CommandFailure(error.message);
  if (typeof error === "object" && error !== null) {
    const { code, message } = error as Record<string, unknown>;
    if (typeof message === "string") return new CommandFailure(message, typeof code === "string" ? code : undefined);
    try {
      return new CommandFailure(JSON.stringify(error));
    } catch {
      return new CommandFailure(String(error));
    }
  }
  return new CommandFailure(String(error));
}

/**
 * Calls a command of the window shell. The promise settles exactly once, with
 * the reply or a CommandFailure, even when the shell's invoke throws or returns
 * something that is not a promise.
 */
export function invoke<T = unknown>(name: string, args: CommandArgs = {}): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) return Promise.reject(new CommandFailure(DESKTOP_ONLY));
  let pending: unknown;
  try {
    pending = bridge.invoke(name, args);
  } catch (error) {
    return Promise.reject(toFailure(error));
  }
  return Promise.resolve(pending).then(
    (value) => {
      if (isBytesReply(value)) return base64ToBytes(value[BYTES_KEY]) as T;
      if (value instanceof ArrayBuffer) return new Uint8Array(value) as T;
      return value as T;
    },
    (error) => {
      throw toFailure(error);
    },
  );
}

/**
 * Listens to an event the shell sends to its pages; returns what stops
 * listening. Outside the desktop program nothing ever arrives.
 */
export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const bridge = shellBridge();
  if (!bridge || typeof bridge.listen !== "function") return () => {};
  let stop: unknown;
  try {
    stop = bridge.listen(event, (e) => handler(e?.payload));
  } catch {
    return () => {};
  }
  return () => {
    if (typeof stop === "function") stop();
  };
}
