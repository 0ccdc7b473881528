// Chromium (Debian's) with a mock of the shell's bridge that records calls and answers from a script.
import { type Browser, chromium, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, inject } from "vitest";

export type Reply = { value: unknown } | { error: unknown } | { hold: true };
export type Replies = Record<string, Reply>;
export interface Call {
  name: string;
  args: Record<string, unknown>;
}

const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function useBrowser() {
  const state: { browser?: Browser } = {};
  beforeAll(async () => {
    // Playwright gives every launch a fresh temporary profile (--user-data-dir) of its own.
    state.browser = await chromium.launch({
      executablePath: process.env.VDESK_CHROMIUM ?? "/usr/bin/chromium",
      args: FLAGS,
      headless: true,
    });
  });
  afterEach(async () => {
    for (const c of state.browser?.contexts() ?? []) await c.close();
  });
  afterAll(async () => {
    await state.browser?.close();
  });
  return state;
}

export interface OpenOptions {
  replies?: Replies;
  /** Without the shell's flag and bridge: an ordinary browser. */
  browserOnly?: boolean;
  storedServer?: string;
  clock?: boolean;
  viewport?: { width: number; height: number };
  /** Outside origins that answer (200, empty); every other one refuses. */
  reachable?: string[];
}

export async function openPage(browser: Browser, path: string, o: OpenOptions = {}): Promise<Page> {
  const context = await browser.newContext({ locale: "zh-CN", viewport: o.viewport ?? { width: 1000, height: 800 } });
  context.setDefaultTimeout(15_000);
  // Nothing leaves the machine: any other origin is refused unless a test routes it itself.
  const base = new URL(inject("baseUrl")).origin;
  const reachable = new Set(o.reachable?.map((a) => new URL(a).origin));
  await context.route(
    (url) => url.origin !== base,
    (route) =>
      reachable.has(new URL(route.request().url()).origin) ? route.fulfill({ status: 200, body: "" }) : route.abort("connectionrefused"),
  );
  const page = await context.newPage();
  if (o.clock) await page.clock.install();
  if (!o.browserOnly) {
    await page.addInitScript(
      ({ replies, storedServer }) => {
        const w = window as unknown as Record<string, unknown>;
        const mock = {
          calls: [] as unknown[],
          replies,
          pending: {} as Record<string, unknown[]>,
          hidden: false,
          listeners: {} as Record<string, ((e: unknown) => void)[]>,
        };
        w.__mock = mock;
        if (storedServer) localStorage.setItem("varnimoth.serverUrl", storedServer);
        Object.defineProperty(document, "visibilityState", { get: () => (mock.hidden ? "hidden" : "visible") });
        w.__VARNIMOTH_DESKTOP__ = true;
        w.__VARNIMOTH__ = {
          windowLabel: "main",
          listen(event: string, cb: (e: unknown) => void) {
            (mock.listeners[event] ??= []).push(cb);
            return () => (mock.listeners[event] = mock.listeners[event].filter((l) => l !== cb));
          },
          invoke(name: string, args: unknown) {
            mock.calls.push({ name, args });
            const r = (mock.replies as Record<string, Record<string, unknown>>)[name];
            if (!r) return Promise.reject(`command ${name} not found`);
            if (r.hold) return new Promise((resolve, reject) => (mock.pending[name] ??= []).push({ resolve, reject }));
            return "error" in r ? Promise.reject(r.error) : Promise.resolve(r.value);
          },
        };
      },
      { replies: o.replies ?? {}, storedServer: o.storedServer },
    );
  }
  await page.goto(inject("baseUrl") + path);
  return page;
}

export const calls = (page: Page): Promise<Call[]> => page.evaluate(() => (window as any).__mock.calls);
export const callNames = async (page: Page) => (await calls(page)).map((c) => c.name);
export const countCalls = async (page: Page, name: string) => (await callNames(page)).filter((n) => n === name).length;

export const setReply = (page: Page, name: string, reply: Reply) =>
  page.evaluate(([n, r]) => ((window as any).__mock.replies[n as string] = r), [name, reply] as const);

/** Settles the oldest held call of a command. */
export const settle = (page: Page, name: string, reply: { value: unknown } | { error: unknown }) =>
  page.evaluate(
    ([n, r]) => {
      const held = (window as any).__mock.pending[n as string].shift();
      if ("error" in (r as object)) held.reject((r as any).error);
      else held.resolve((r as any).value);
    },
    [name, reply] as const,
  );

/** An event from the shell to the page's listeners, as the shell's emit sends it. */
export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(
    ([e, p]) => {
      for (const cb of (window as any).__mock.listeners[e as string] ?? []) cb({ event: e, payload: p });
    },
    [event, payload] as const,
  );

/** Whether the page has a listener for the event (the page listens once it has started). */
export const listening = (page: Page, event: string) =>
  page.evaluate((e) => ((window as any).__mock.listeners[e] ?? []).length > 0, event);

export const setHidden = (page: Page, hidden: boolean) =>
  page.evaluate((h) => ((window as any).__mock.hidden = h), hidden);

export const mainText = (page: Page) => page.locator("main").innerText();

/** The engine's own dialogs (alert, confirm) that came up, each dismissed; the page should ask in itself. */
export function nativeDialogs(page: Page): string[] {
  const seen: string[] = [];
  page.on("dialog", (d) => {
    seen.push(d.message());
    void d.dismiss();
  });
  return seen;
}
