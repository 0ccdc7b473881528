import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_OBJECT, DESKTOP_FLAG } from "../bridge";
import { activeNotices } from "../ui/notices";
import { downloadAttachment, openAttachment, openInApp, openInBrowser } from "./links";

const g = globalThis as Record<string, unknown>;
let replies: Record<string, () => Promise<unknown>>;
const invoke = vi.fn((name: string, _args: unknown) => (replies[name] ?? (() => Promise.reject("not found")))());
const lastNotice = () => activeNotices().at(-1);

beforeEach(() => {
  vi.useFakeTimers();
  g[DESKTOP_FLAG] = true;
  g[BRIDGE_OBJECT] = { invoke };
  replies = {};
  invoke.mockClear();
});
afterEach(() => {
  vi.runAllTimers();
  vi.useRealTimers();
  delete g[DESKTOP_FLAG];
  delete g[BRIDGE_OBJECT];
});

describe("links and attachments", () => {
  it.each([
    [openInApp, "open_webview", "无法打开网页，请稍后重试"],
    [openInBrowser, "open_external", "无法打开浏览器，请稍后重试"],
    [openAttachment, "open_webview", "无法打开文件，请稍后重试"],
  ] as const)("%o through %s; a failure shows %s", async (open, command, notice) => {
    replies[command] = () => Promise.resolve(null);
    await open("https://s.example/a");
    expect(invoke).toHaveBeenCalledWith(command, { url: "https://s.example/a" });
    expect(activeNotices()).toHaveLength(0);
    replies[command] = () => Promise.reject("no browser");
    await open("https://s.example/a");
    expect(lastNotice()?.text).toBe(notice);
  });

  it("a download adds download=1 and names the file; null is a cancellation without a notice", async () => {
    replies.download_file = () => Promise.resolve(null);
    await expect(downloadAttachment("https://s.example/f/%E6%8A%A5%E5%91%8A.pdf")).resolves.toBeUndefined();
    expect(invoke).toHaveBeenCalledWith("download_file", {
      url: "https://s.example/f/%E6%8A%A5%E5%91%8A.pdf?download=1",
      filename: "报告.pdf",
    });
    expect(activeNotices()).toHaveLength(0);
    replies.download_file = () => Promise.resolve("C:\\d\\报告.pdf");
    await expect(downloadAttachment("https://s.example/f/x.pdf")).resolves.toBe("C:\\d\\报告.pdf");
    replies.download_file = () => Promise.reject("下载失败：HTTP 404");
    await expect(downloadAttachment("https://s.example/f/x.pdf")).resolves.toBeUndefined();
    expect(lastNotice()).toMatchObject({ text: "下载失败", detail: "x.pdf" });
  });
});
