import { describe, expect, it } from "vitest";
import {
  callNames as callNamesOf,
  calls,
  countCalls,
  emit,
  listening,
  mainText,
  nativeDialogs,
  openPage,
  setReply,
  setHidden,
  settle,
  useBrowser,
} from "./browser";

const DEFAULT_BUILD_ID = "20261129165533-08a4b0a62c11";

describe("other pages", () => {
  const b = useBrowser();

  it("/desktop/connect trims the code and moves to /desktop?mode=remote; a failure shows 接入失败。", async () => {
    const page = await openPage(b.browser!, "/desktop/connect", {
      replies: { save_config: { error: "invalid config code" }, local_server_status: { value: { installed: false } } },
    });
    await page.getByText("在服务器的「我的 → 电脑」里打开这台电脑，复制配置码。").waitFor();
    await page.getByText("在本机创建服务器").waitFor();
    await page.getByRole("textbox").fill("  CODE-123 \n");
    await page.getByRole("button", { name: "接入" }).click();
    await page.getByText("接入失败。").waitFor();
    expect(await mainText(page)).toContain("invalid config code");
    await setReply(page, "save_config", { value: "installed" });
    await page.getByRole("button", { name: "接入" }).click();
    await page.waitForURL(/\/desktop\?mode=remote$/);
    expect((await calls(page)).filter((c) => c.name === "save_config").map((c) => c.args)).toEqual([
      { daemonInstallConfig: "CODE-123" },
      { daemonInstallConfig: "CODE-123" },
    ]);
  });

  it("/desktop/connect hides 在本机创建服务器 when the shell has no local-server commands", async () => {
    const page = await openPage(b.browser!, "/desktop/connect", {
      replies: { local_server_status: { error: "command local_server_status not found" } },
    });
    await page.getByText("配置码", { exact: true }).waitFor();
    await expect.poll(() => countCalls(page, "local_server_status")).toBe(2); // start-up and the page
    expect(await mainText(page)).not.toContain("在本机创建服务器");
  });

  it.each([
    ["a development build", { supported: false, feedConfigured: true }, "当前是开发构建，不能自动更新。", undefined],
    ["an invalid feed", { supported: true, feedConfigured: false, feedErrorKind: "invalid" }, "更新源地址无效，无法检查更新。", undefined],
    ["no server address", { supported: true, feedConfigured: false, feedErrorKind: "missing" }, "没有读到服务器地址，暂时无法检查更新。", undefined],
    ["a pending update", { supported: true, feedConfigured: true, pendingVersion: "1.4.0" }, "新版本 1.4.0 已下载，重启后安装。", "安装并重启"],
    ["nothing pending", { supported: true, feedConfigured: true, pendingVersion: null }, "点击检查更新，确认是否有新版本。", "检查更新"],
  ])("/about with %s", async (_, status, row, button) => {
    const page = await openPage(b.browser!, "/about", { replies: { update_status: { value: status } } });
    await page.getByText(row).waitFor();
    expect(await mainText(page)).toContain(DEFAULT_BUILD_ID);
    expect(await page.getByRole("button").count()).toBe(button ? 1 : 0);
    if (button) expect(await page.getByRole("button", { name: button }).count()).toBe(1);
  });

  it("/about checks, offers the download, and shows a failed check with retry", async () => {
    const page = await openPage(b.browser!, "/version", {
      replies: {
        update_status: { value: { supported: true, feedConfigured: true, pendingVersion: null } },
        update_check: { value: { availableVersion: "2.0.0" } },
        update_download: { value: { version: "2.0.0" } },
      },
    });
    await page.waitForURL(/\/about$/);
    await page.getByRole("button", { name: "检查更新" }).click();
    await page.getByText("新版本 2.0.0。").waitFor();
    const names = (await calls(page)).map((c) => c.name);
    expect(names.slice(names.indexOf("update_check"))).toEqual(["update_check", "update_status"]);
    await setReply(page, "update_status", { value: { supported: true, feedConfigured: true, pendingVersion: "2.0.0" } });
    await page.getByRole("button", { name: "下载" }).click();
    await page.getByText("新版本 2.0.0 已下载，重启后安装。").waitFor();
    // Asked in the page: declining installs nothing; accepting calls update_apply.
    const dialogs = nativeDialogs(page);
    await page.getByRole("button", { name: "安装并重启" }).click();
    const question = page.getByRole("alertdialog");
    await question.getByText("安装会停止接入器和正在运行的任务，更新完成后自动恢复。确定安装并重启吗？").waitFor();
    await question.getByRole("button", { name: "取消" }).click();
    await question.waitFor({ state: "detached" });
    expect(await countCalls(page, "update_apply")).toBe(0);
    await setReply(page, "update_apply", { hold: true });
    await page.getByRole("button", { name: "安装并重启" }).click();
    await question.getByRole("button", { name: "确定" }).click();
    await expect.poll(() => countCalls(page, "update_apply")).toBe(1);
    expect(dialogs).toEqual([]);

    const p2 = await openPage(b.browser!, "/about", {
      replies: {
        update_status: { value: { supported: true, feedConfigured: true } },
        update_check: { error: "HTTP 503" },
      },
    });
    await p2.getByRole("button", { name: "检查更新" }).click();
    await p2.getByText("更新源不可用，暂时不能检查更新。").waitFor();
    expect(await mainText(p2)).toContain("HTTP 503");
    await setReply(p2, "update_check", { value: { availableVersion: null } });
    await p2.getByRole("button", { name: "重试" }).click();
    await p2.getByText("已是最新版本。").waitFor();
  });

  it("/diagnostics exports the web UI's log through save_file; a cancelled save shows nothing", async () => {
    const page = await openPage(b.browser!, "/diagnostics", { replies: { save_file: { value: null } } });
    await page.getByText("不适用").waitFor();
    await page.getByRole("button", { name: "导出日志" }).click();
    await expect.poll(() => countCalls(page, "save_file")).toBe(1);
    const call = (await calls(page)).find((c) => c.name === "save_file")!;
    expect(call.args.filename).toMatch(/^varnimoth-diagnostics-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.txt$/);
    expect(call.args.text).toContain("web UI started at /diagnostics in the desktop program");
    expect(await mainText(page)).not.toContain("导出失败");
    await setReply(page, "save_file", { value: "C:\\Users\\me\\log.txt" });
    await page.getByRole("button", { name: "导出日志" }).click();
    await page.getByText("已导出：C:\\Users\\me\\log.txt").waitFor();
  });

  it("the side navigation gains 本机 in the desktop program only; outside, desktop pages say so and call nothing", async () => {
    const page = await openPage(b.browser!, "/about", { replies: { update_status: { value: {} } } });
    expect(await page.locator("nav").innerText()).toMatch(/任务\s+我的\s+本机/);
    const web = await openPage(b.browser!, "/desktop", { browserOnly: true });
    await web.getByText("该能力仅在桌面端可用").waitFor();
    expect(await web.locator("nav").innerText()).not.toContain("本机");
    expect(await web.evaluate(() => "__mock" in window)).toBe(false);
    await web.goto(web.url().replace("/desktop", "/about"));
    await web.getByText(DEFAULT_BUILD_ID).waitFor();
    expect(await mainText(web)).not.toContain("客户端更新");
  });

  it("start-up with no address shows the set-up screen; a remote address stops a running local server", async () => {
    const page = await openPage(b.browser!, "/", {
      replies: { status: { value: { configured: false } }, local_server_status: { value: { installed: true, running: false } } },
    });
    await page.getByText("连接已有服务器").waitFor();
    await page.getByText("在本机创建服务器").waitFor();
    const p2 = await openPage(b.browser!, "/", {
      storedServer: "https://s.example",
      reachable: ["https://s.example"],
      replies: {
        status: { error: "probe failed" },
        local_server_status: { value: { installed: true, running: true, publicUrl: "http://localhost:19630" } },
        local_server_stop: { value: { installed: true, running: false } },
      },
    });
    await p2.getByText("https://s.example").waitFor();
    expect(await mainText(p2)).not.toContain("连不上服务器");
    await expect.poll(() => countCalls(p2, "local_server_stop")).toBe(1);
  });

  it("an unreachable server shows the error view with retry and 去本机页面; an entered address is checked too", async () => {
    const page = await openPage(b.browser!, "/", {
      storedServer: "http://127.0.0.1:9",
      replies: { status: { value: { configured: false } }, local_server_status: { value: { installed: false } } },
    });
    const view = page.getByRole("alert");
    await view.getByText("连不上服务器").waitFor();
    expect(await view.innerText()).toContain("http://127.0.0.1:9");
    // Retry asks again; a server that now answers shows the page.
    await page.route("http://127.0.0.1:9/**", (r) => r.fulfill({ status: 200, body: "" }));
    await view.getByRole("button", { name: "重试" }).click();
    await page.getByText("服务器", { exact: true }).waitFor();
    expect(await mainText(page)).toContain("http://127.0.0.1:9");
    expect(await view.count()).toBe(0);
    // An address entered on the set-up screen is checked too.
    const p2 = await openPage(b.browser!, "/", {
      replies: { status: { value: { configured: false } }, local_server_status: { value: { installed: false } } },
    });
    await p2.getByRole("button", { name: "连接已有服务器" }).click();
    await p2.getByRole("textbox").fill("http://127.0.0.1:9/");
    await p2.getByRole("button", { name: "连接", exact: true }).click();
    await p2.getByText("连不上服务器").waitFor();
    await p2.getByRole("link", { name: "去本机页面" }).click();
    await p2.waitForURL(/\/desktop$/);
  });

  it("a server that cannot be reached: the error view keeps the engine's text and names no cause it cannot know", async () => {
    const page = await openPage(b.browser!, "/", {
      storedServer: "http://127.0.0.1:9",
      replies: {
        status: { value: { configured: false } },
        local_server_status: { value: { installed: false } },
      },
    });
    const view = page.getByRole("alert");
    await view.getByText("连不上服务器").waitFor();
    expect(await view.innerText()).toContain("Failed to fetch");
    expect(await view.innerText()).not.toContain("原因：");
  });

  it("the home screen checks again when the window is shown or focused, and by itself after a failure", async () => {
    const page = await openPage(b.browser!, "/", {
      clock: true,
      storedServer: "http://127.0.0.1:9",
      replies: {
        status: { value: { configured: false } },
        local_server_status: { value: { installed: false } },
      },
    });
    const view = page.getByRole("alert");
    const fine = page.locator("main").getByText("服务器", { exact: true });
    const up = () => page.route("http://127.0.0.1:9/**", (r) => r.fulfill({ status: 200, body: "" }));
    const down = () => page.unroute("http://127.0.0.1:9/**");
    await view.getByText("连不上服务器").waitFor();
    // Back: seen by the check that follows a failure, without a click.
    await up();
    await page.clock.runFor(20_000);
    await fine.waitFor();
    expect(await view.count()).toBe(0);
    // Gone: seen when the window gets the focus again.
    await down();
    await page.evaluate(() => dispatchEvent(new Event("focus")));
    await view.getByText("连不上服务器").waitFor();
    // Back while hidden: seen once the window is shown.
    await up();
    await setHidden(page, true);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await setHidden(page, false);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await fine.waitFor();
    expect(await mainText(page)).toContain("http://127.0.0.1:9");
  });

  it("every address the page refuses gets the hint of its cause, never the engine's own bubble", async () => {
    const page = await openPage(b.browser!, "/", {
      replies: { status: { value: { configured: false } }, local_server_status: { value: { installed: false } } },
    });
    await page.getByRole("button", { name: "连接已有服务器" }).click();
    // The engine reports a failed check of its own with an "invalid" event before its bubble.
    await page.evaluate(() => {
      (window as any).__invalid = 0;
      document.addEventListener("invalid", () => (window as any).__invalid++, true);
    });
    const field = page.getByRole("textbox", { name: "服务器地址" });
    const hint = page.locator(".hint#server-address-hint");
    const scheme = "请输入以 http:// 或 https:// 开头的地址。";
    const cases: [string, string][] = [
      ["s.example", scheme],
      ["localhost:8080", scheme],
      ["ftp://s.example", scheme],
      ["", scheme],
      ["javascript:alert(1)", scheme],
      ["file:///etc/passwd", scheme],
      ["http://exa mple.com", "地址中不能有空格。"],
      ["https://s.example/a　b", "地址中不能有空格。"],
      ["http://exa\tmple.com", "地址中不能有制表符、换行等控制字符。"],
      ["http://s.exa\u0001mple", "地址中不能有制表符、换行等控制字符。"],
      ["http://", "请在 http:// 或 https:// 后填写服务器的域名或 IP 地址。"],
      ["https://:8443/", "请在 http:// 或 https:// 后填写服务器的域名或 IP 地址。"],
      ["http://s.example:99999", "端口须是 1 到 65535 之间的数字。"],
      ["http://s.example:8o8o", "端口须是 1 到 65535 之间的数字。"],
      ["http://exa<mple.com", "服务器的域名或 IP 地址无效。"],
    ];
    for (const [text, expected] of cases) {
      // fill() cannot type a tab into the field; the value is set as a paste would.
      await field.evaluate((el, v) => {
        (el as HTMLInputElement).value = v;
        el.dispatchEvent(new Event("input", { bubbles: true }));
      }, text);
      await expect.poll(() => hint.count(), { message: text }).toBe(0);
      await page.getByRole("button", { name: "连接", exact: true }).click();
      await hint.waitFor();
      expect(await hint.innerText(), text).toBe(expected);
      expect(await field.getAttribute("aria-invalid"), text).toBe("true");
      expect(await page.evaluate(() => localStorage.getItem("varnimoth.serverUrl")), text).toBe(null);
    }
    expect(await page.evaluate(() => (window as any).__invalid)).toBe(0);
    await field.fill("https://s.example/some/page");
    await page.getByRole("button", { name: "连接", exact: true }).click();
    await page.getByText("连不上服务器").waitFor();
    expect(await page.evaluate(() => localStorage.getItem("varnimoth.serverUrl"))).toBe("https://s.example");
  });

  it("the address field takes the focus every time the form opens, also after leaving a server", async () => {
    const page = await openPage(b.browser!, "/", {
      replies: {
        status: { value: { configured: false } },
        local_server_status: { value: { installed: false } },
        local_server_sharing_status: { value: { visible: false } },
        desktop_settings: { value: { supported: false } },
      },
    });
    const field = page.getByRole("textbox", { name: "服务器地址" });
    const focused = () => field.evaluate((el) => el === document.activeElement);
    for (const round of [1, 2]) {
      await page.getByRole("button", { name: "连接已有服务器" }).click();
      await expect.poll(focused, { message: `round ${round}` }).toBe(true);
      // Typed text lands in the field.
      await page.keyboard.type(`http://127.0.0.1:${round}`);
      expect(await field.inputValue()).toBe(`http://127.0.0.1:${round}`);
      await page.keyboard.press("Enter");
      await page.getByText("连不上服务器").waitFor();
      await page.getByRole("link", { name: "去本机页面" }).click();
      await page.getByRole("button", { name: "离开当前服务器" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "确定" }).click();
      await page.waitForURL((url) => url.pathname === "/");
    }
  });

  it("a failed quit from the tray shows its reason in the main window until closed", async () => {
    const page = await openPage(b.browser!, "/", {
      clock: true,
      replies: { status: { value: { configured: false } }, local_server_status: { value: { installed: false } } },
    });
    await expect.poll(() => listening(page, "quit-failed")).toBe(true);
    await emit(page, "quit-failed", { message: "stop refused" });
    const notice = page.locator(".notice").filter({ hasText: "停止服务并退出失败。" });
    await notice.waitFor();
    expect(await notice.innerText()).toContain("stop refused");
    await page.clock.runFor(60_000);
    expect(await notice.count()).toBe(1);
    await notice.getByRole("button", { name: "关闭" }).click();
    await notice.waitFor({ state: "detached" });
  });

  it("after 接入 the page moves to /desktop only when the user is still on the connect page", async () => {
    const page = await openPage(b.browser!, "/desktop/connect", {
      replies: { save_config: { hold: true }, local_server_status: { value: { installed: false } }, update_status: { value: {} } },
    });
    await page.getByRole("textbox").fill("CODE-1");
    await page.getByRole("button", { name: "接入" }).click();
    await page.getByRole("navigation").getByRole("link", { name: "我的" }).click();
    await page.getByRole("link", { name: "关于" }).click();
    await page.waitForURL(/\/about$/);
    await settle(page, "save_config", { value: "installed" });
    await page.getByText("客户端更新").waitFor();
    await expect.poll(() => page.evaluate(() => location.pathname)).toBe("/about");
  });

  it.each([
    ["/index.html", "任务"],
    ["/", "任务"],
    ["/me", "我的"],
    ["/about", "我的"],
    ["/diagnostics", "我的"],
    ["/desktop", "本机"],
    ["/desktop/connect", "本机"],
  ])("the side navigation highlights %s as %s", async (path, entry) => {
    const page = await openPage(b.browser!, path, { replies: { update_status: { value: {} } } });
    await expect.poll(() => page.locator("nav a.active").allInnerTexts()).toEqual([entry]);
  });

  it("links carry the page's style, not the browser's blue or purple underline", async () => {
    const page = await openPage(b.browser!, "/", {
      storedServer: "https://s.example",
      reachable: ["https://s.example"],
      replies: { status: { value: { configured: false } }, local_server_status: { value: { installed: false } } },
    });
    const look = (name: string) =>
      page.locator("main").getByRole("link", { name, exact: true }).evaluate((a) => {
        const s = getComputedStyle(a);
        return { color: s.color, line: s.textDecorationLine };
      });
    const browserDefaults = ["rgb(0, 0, 238)", "rgb(85, 26, 139)"];
    const checked = [await look("本机")];
    await page.getByRole("navigation").getByRole("link", { name: "我的" }).click();
    checked.push(await look("关于"), await look("诊断"));
    // Visited or not, the same look.
    await page.getByRole("link", { name: "关于" }).click();
    await page.goBack();
    checked.push(await look("关于"));
    for (const c of checked) {
      expect(c.line).toBe("none");
      expect(browserDefaults).not.toContain(c.color);
    }
  });

  it("a document written into the program's page, as the print window does, runs none of its scripts", async () => {
    const page = await openPage(b.browser!, "/", {
      replies: { status: { value: { configured: false } }, local_server_status: { value: { installed: false } }, set_keep_awake: { value: null } },
    });
    await page.getByText("连接已有服务器").waitFor();
    const call = "__VARNIMOTH__.invoke('set_keep_awake',{enabled:false})";
    const html =
      `<!doctype html><html><body><p>exported report</p><img src=x onerror="${call}">` +
      `<script>${call}</script><svg onload="${call}"></svg><a id=link href="javascript:${call}">link</a></body></html>`;
    // The shell's print script: open, write, close; then it waits for the document to complete.
    await page.evaluate((h) => {
      document.open();
      document.write(h);
      document.close();
    }, html);
    await page.waitForFunction(() => document.readyState === "complete");
    await page.locator("#link").click();
    expect(await page.evaluate(() => document.querySelector("img")!.onerror)).toBe(null);
    expect(await page.locator("body").innerText()).toContain("exported report");
    expect(await callNamesOf(page)).not.toContain("set_keep_awake");
  });
});
