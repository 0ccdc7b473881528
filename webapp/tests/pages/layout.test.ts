// The first screen at the window's usual size and at its minimum: pictures in
// test-results/screens for a look, and the geometry that matters checked.
import { mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./browser";

const screens = resolve(dirname(fileURLToPath(import.meta.url)), "../../test-results/screens");

describe("layout", () => {
  const b = useBrowser();

  it.each([
    [1280, 800],
    [1024, 640],
  ])("the set-up screen at %i x %i: the two choices as large actions, side by side in view", async (width, height) => {
    mkdirSync(screens, { recursive: true });
    const page = await openPage(b.browser!, "/", {
      viewport: { width, height },
      replies: { status: { value: { configured: false } }, local_server_status: { value: { installed: false } } },
    });
    const create = page.getByRole("link", { name: "在本机创建服务器" });
    const connect = page.getByRole("button", { name: "连接已有服务器" });
    await create.waitFor();
    await page.screenshot({ path: resolve(screens, `setup-${width}x${height}.png`) });
    const [a, c] = [(await create.boundingBox())!, (await connect.boundingBox())!];
    for (const box of [a, c]) {
      expect(box.width).toBeGreaterThanOrEqual(200);
      expect(box.height).toBeGreaterThanOrEqual(80);
      expect(box.x + box.width).toBeLessThanOrEqual(width);
      expect(box.y + box.height).toBeLessThanOrEqual(height);
    }
    expect(Math.abs(a.y - c.y)).toBeLessThan(2);
    // Both stand out from the page's small buttons.
    const fontSize = (el: typeof create) => el.evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
    expect(await fontSize(create)).toBeGreaterThan(15);
    expect(await fontSize(connect)).toBeGreaterThan(15);
  });

  it.each([
    [1280, 800, "s.example", "请输入以 http:// 或 https:// 开头的地址。", "address-hint"],
    [1024, 640, "s.example", "请输入以 http:// 或 https:// 开头的地址。", "address-hint"],
    [1280, 800, "http://exa mple.com", "地址中不能有空格。", "address-space"],
    [1024, 640, "http://exa mple.com", "地址中不能有空格。", "address-space"],
    [1280, 800, "https://s.example:70000", "端口须是 1 到 65535 之间的数字。", "address-port"],
    [1024, 640, "http://", "请在 http:// 或 https:// 后填写服务器的域名或 IP 地址。", "address-host"],
  ])("a refused address at %i x %i (%s): the page's hint below the field, the label uncovered", async (width, height, text, expected, shot) => {
    mkdirSync(screens, { recursive: true });
    const page = await openPage(b.browser!, "/", {
      viewport: { width, height },
      replies: { status: { value: { configured: false } }, local_server_status: { value: { installed: false } } },
    });
    await page.getByRole("button", { name: "连接已有服务器" }).click();
    const field = page.getByRole("textbox", { name: "服务器地址" });
    await field.fill(text);
    await page.getByRole("button", { name: "连接", exact: true }).click();
    const hint = page.getByText(expected);
    await hint.waitFor();
    await page.screenshot({ path: resolve(screens, `${shot}-${width}x${height}.png`) });
    const [f, h] = [(await field.boundingBox())!, (await hint.boundingBox())!];
    expect(h.y).toBeGreaterThanOrEqual(f.y + f.height);
    expect(h.y + h.height).toBeLessThanOrEqual(height);
  });

  it.each([
    [1280, 800],
    [1024, 640],
  ])("a server that cannot be reached at %i x %i: the engine's text in view", async (width, height) => {
    mkdirSync(screens, { recursive: true });
    const page = await openPage(b.browser!, "/", {
      viewport: { width, height },
      storedServer: "http://127.0.0.1:9",
      replies: {
        status: { value: { configured: false } },
        local_server_status: { value: { installed: false } },
      },
    });
    const view = page.getByRole("alert");
    await view.getByText("连不上服务器").waitFor();
    await page.screenshot({ path: resolve(screens, `unreachable-${width}x${height}.png`) });
    const box = (await view.boundingBox())!;
    expect(box.x + box.width).toBeLessThanOrEqual(width);
    expect(box.y + box.height).toBeLessThanOrEqual(height);
    expect(await view.innerText()).toContain("Failed to fetch");
  });

  it.each([
    [1280, 800],
    [1024, 640],
  ])("a stopped connector whose start failed at %i x %i: one failure, the state once, a way to leave", async (width, height) => {
    mkdirSync(screens, { recursive: true });
    const stopped = {
      configured: true, server_url: "https://s.example", computer_id: 7, register_state: "registered",
      output: JSON.stringify({ buildId: null, health: false, instanceId: null, taskState: "Ready" }),
      startup_error: "daemon seed is missing: /home/u/.local/share/Varnimoth-prod/varnimoth.exe",
      elevated: null, daemon_build_id: null,
    };
    const page = await openPage(b.browser!, "/desktop", {
      viewport: { width, height },
      storedServer: "https://s.example",
      replies: {
        status: { value: stopped },
        local_server_status: { value: { installed: false, running: false } },
        desktop_settings: { value: { supported: true, keepAwake: true, runAsAdmin: false, canRunAsAdmin: true } },
        local_server_sharing_status: { value: { supported: true, visible: false, enabled: false, state: "off" } },
        start_daemon: { error: "cannot start the connector" },
      },
    });
    await page.getByRole("button", { name: "启动", exact: true }).click();
    await page.getByText("cannot start the connector").waitFor();
    await page.screenshot({ path: resolve(screens, `desktop-start-failed-${width}x${height}.png`) });
    expect(await page.getByRole("alert").count()).toBe(1);
    const leave = (await page.getByRole("button", { name: "离开当前服务器" }).boundingBox())!;
    expect(leave.x + leave.width).toBeLessThanOrEqual(width);
  });

  it("the in-page question at the minimum size", async () => {
    mkdirSync(screens, { recursive: true });
    const page = await openPage(b.browser!, "/about", {
      viewport: { width: 1024, height: 640 },
      replies: { update_status: { value: { supported: true, feedConfigured: true, pendingVersion: "1.4.0" } } },
    });
    await page.getByRole("button", { name: "安装并重启" }).click();
    const question = page.getByRole("alertdialog");
    await question.waitFor();
    await page.screenshot({ path: resolve(screens, "question-1024x640.png") });
    const box = (await question.boundingBox())!;
    expect(box.x).toBeGreaterThan(0);
    expect(box.x + box.width).toBeLessThan(1024);
  });
});

describe("focus", () => {
  const b = useBrowser();

  it.each([
    [1280, 800],
    [1024, 640],
  ])("the question's buttons at %i x %i show a ring whenever they have the focus, opened with the mouse", async (width, height) => {
    mkdirSync(screens, { recursive: true });
    const page = await openPage(b.browser!, "/about", {
      viewport: { width, height },
      replies: { update_status: { value: { supported: true, feedConfigured: true, pendingVersion: "1.4.0" } } },
    });
    await page.getByRole("button", { name: "安装并重启" }).click();
    const question = page.getByRole("alertdialog");
    const ring = (name: string) =>
      question.getByRole("button", { name }).evaluate((el) => {
        const s = getComputedStyle(el);
        return {
          focused: el === document.activeElement,
          style: s.outlineStyle,
          width: parseFloat(s.outlineWidth),
          offset: parseFloat(s.outlineOffset),
          color: s.outlineColor,
          behind: getComputedStyle(el.closest(".dialog")!).backgroundColor,
        };
      });
    // The ring is drawn beside the button, on the dialog's white, in a colour of its own.
    const expectRing = async (name: string, shot: string) => {
      await expect.poll(async () => (await ring(name)).focused, { message: name }).toBe(true);
      const r = await ring(name);
      expect(r.style, name).not.toBe("none");
      expect(r.width, name).toBeGreaterThanOrEqual(2);
      expect(r.offset, name).toBeGreaterThanOrEqual(1);
      expect(r.color, name).not.toBe(r.behind);
      await page.screenshot({ path: resolve(screens, `question-focus-${shot}-${width}x${height}.png`) });
    };
    await expectRing("取消", "cancel-opened");
    await page.keyboard.press("Tab");
    await expectRing("确定", "confirm");
    await page.keyboard.press("Tab");
    await expectRing("取消", "cancel-tab");
  });
});
