import { describe, expect, it } from "vitest";
import {
  calls,
  countCalls,
  mainText,
  nativeDialogs,
  openPage,
  type Replies,
  setHidden,
  setReply,
  settle,
  useBrowser,
} from "./browser";

const LOCAL = "http://localhost:19630";
const output = (health: boolean, taskState = health ? "Running" : "Ready") =>
  JSON.stringify({ buildId: null, health, instanceId: null, taskState });
const statusReply = (o: Record<string, unknown> = {}) => ({
  value: {
    configured: false, server_url: null, computer_id: null, output: output(false), register_state: null,
    startup_error: null, elevated: null, daemon_build_id: null, ...o,
  },
});
const localReply = (o: Record<string, unknown> = {}) => ({
  value: {
    guidance: "", wsl: { available: true, distro: "Ubuntu", stopped: false },
    docker: { found: true, running: true, compose: true }, detail: "", installed: false, running: false,
    initialized: null, serverBuildId: null, searchState: null, publicUrl: null, localOnly: false,
    bootstrapCode: null, deployment: "prod", error: null, ...o,
  },
});
const runningLocal = localReply({
  installed: true, running: true, publicUrl: LOCAL, serverBuildId: "20261201000000-aaaaaaaaaaaa",
  searchState: "rebuilding", bootstrapCode: "BOOT-1",
});
const settings = (o: Record<string, unknown> = {}) => ({
  value: { supported: true, keepAwake: true, runAsAdmin: false, canRunAsAdmin: true, ...o },
});
const sharing = (o: Record<string, unknown> = {}) => ({
  value: { supported: true, visible: true, enabled: false, state: "off", listenPort: 9630, lanUrl: null, ...o },
});
const base = (o: Replies = {}): Replies => ({
  status: statusReply(),
  local_server_status: localReply(),
  desktop_settings: settings(),
  local_server_sharing_status: sharing(),
  ...o,
});

describe("/desktop", () => {
  const b = useBrowser();

  it("local mode with a running server: state rows, sharing and background switches", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      replies: base({
        status: statusReply({ configured: true, server_url: LOCAL, register_state: "registered", output: output(true) }),
        local_server_status: runningLocal,
        desktop_settings: settings({ canRunAsAdmin: false }),
        local_server_sharing_status: sharing({ enabled: true, state: "ready", lanUrl: "http://192.168.1.5:9630" }),
      }),
    });
    await page.getByText("运行中", { exact: true }).waitFor();
    const text = await mainText(page);
    for (const t of ["本机服务", "停止服务", "数据库", "正常", "正在重建", "已接入", "20261201000000-aaaaaaaaaaaa",
      "允许其他设备访问", LOCAL, "http://192.168.1.5:9630", "后台运行", "保持系统唤醒", "以管理员权限运行",
      "需要管理员账号才能开启。", "离开当前服务器"]) expect(text).toContain(t);
    expect(await page.getByRole("switch", { name: "以管理员权限运行" }).isDisabled()).toBe(true);
    expect(await page.getByRole("switch", { name: "允许其他设备访问" }).isChecked()).toBe(true);
    expect(text).not.toContain("重新接入");
    // The four reads on opening.
    expect(new Set((await calls(page)).map((c) => c.name))).toEqual(
      new Set(["status", "local_server_status", "desktop_settings", "local_server_sharing_status"]),
    );
  });

  it.each([
    ["rules-missing", "共享规则缺失，关闭后再开启一次。"],
    ["firewall-missing", "防火墙没有放行，其他设备暂时连不上。"],
    ["unknown", "共享状态未知，其他设备可能连不上。"],
  ])("sharing enabled in state %s shows its hint and no LAN address", async (state, hint) => {
    const page = await openPage(b.browser!, "/desktop?mode=local", {
      replies: base({
        local_server_status: runningLocal,
        local_server_sharing_status: sharing({ enabled: true, state, lanUrl: "http://192.168.1.5:9630" }),
      }),
    });
    await page.getByText(hint).waitFor();
    expect(await mainText(page)).not.toContain("192.168.1.5");
  });

  it("a server that names this computer only shows 仅本机可用; no switch when sharing is not visible", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      replies: base({
        local_server_status: localReply({ installed: true, running: true, publicUrl: LOCAL, localOnly: true }),
        local_server_sharing_status: sharing({ visible: false }),
      }),
    });
    await page.getByText("仅本机可用").waitFor();
    expect(await mainText(page)).not.toContain("允许其他设备访问");
  });

  it("not installed without WSL2: the install guide opens on the server in use in the link window", async () => {
    const page = await openPage(b.browser!, "/desktop?mode=local", {
      storedServer: "https://s.example",
      replies: base({ local_server_status: localReply({ wsl: { available: false, distro: "", stopped: false } }), open_webview: { value: null } }),
    });
    await page.getByText("未安装").waitFor();
    expect(await page.getByRole("button", { name: "安装并启动" }).count()).toBe(0);
    await page.getByRole("button", { name: "查看安装指引" }).click();
    await expect.poll(() => calls(page)).toContainEqual({ name: "open_webview", args: { url: "https://s.example/docs/install-windows/" } });
  });

  it("without any http(s) site the guide button says what is missing, calls nothing, and the log keeps why", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      replies: base({
        local_server_status: localReply({ wsl: { available: false, distro: "", stopped: false } }),
        open_webview: { value: null },
        save_file: { value: "/tmp/log.txt" },
      }),
    });
    await page.getByText("没有读到服务器地址，暂时无法打开安装指引。").waitFor();
    const guide = page.getByRole("button", { name: "查看安装指引" });
    expect(await guide.isDisabled()).toBe(true);
    await guide.click({ force: true });
    await page.getByRole("link", { name: "诊断日志" }).click();
    await page.getByRole("button", { name: "导出日志" }).click();
    await expect.poll(() => countCalls(page, "save_file")).toBe(1);
    const exported = (await calls(page)).find((c) => c.name === "save_file")!.args.text as string;
    expect(exported).toContain("install guide: neither the build nor a stored server address names an http(s) site");
    expect(await countCalls(page, "open_webview")).toBe(0);
  });

  it("a failed link window keeps its reason in the log, the notice stays short", async () => {
    const page = await openPage(b.browser!, "/desktop?mode=local", {
      storedServer: "https://s.example",
      replies: base({
        local_server_status: localReply({ wsl: { available: false, distro: "", stopped: false } }),
        open_webview: { error: "链接格式无效：bad" },
        save_file: { value: "/tmp/log.txt" },
      }),
    });
    await page.getByRole("button", { name: "查看安装指引" }).click();
    await page.getByText("无法打开网页，请稍后重试").waitFor();
    await page.getByRole("link", { name: "诊断日志" }).click();
    await page.getByRole("button", { name: "导出日志" }).click();
    await expect.poll(() => countCalls(page, "save_file")).toBe(1);
    const exported = (await calls(page)).find((c) => c.name === "save_file")!.args.text as string;
    expect(exported).toContain("open_webview https://s.example/docs/install-windows/: 链接格式无效：bad");
  });

  it("install: the wait, then an unsupported WSL with retry and the guide", async () => {
    const page = await openPage(b.browser!, "/desktop", { replies: base({ local_server_install: { hold: true } }) });
    await page.getByRole("button", { name: "安装并启动" }).click();
    await page.getByText("正在安装…").waitFor();
    expect(await mainText(page)).toContain("首次安装需要几分钟，请保持窗口打开。");
    await settle(page, "local_server_install", { error: { code: "env_unsupported", message: "WSL1" } });
    await page.getByText("安装失败").waitFor();
    const text = await mainText(page);
    expect(text).toContain("这台电脑的 WSL 不能自动安装或启动 Docker");
    expect(await page.getByRole("button", { name: "重试" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "查看安装指引" }).count()).toBe(1);
    // Retry repeats the install; a success shows the running server.
    await setReply(page, "local_server_install", runningLocal);
    await page.getByRole("button", { name: "重试" }).click();
    await page.getByRole("button", { name: "停止服务" }).waitFor();
    expect(await countCalls(page, "local_server_install")).toBe(2);
    expect(await page.evaluate(() => localStorage.getItem("varnimoth.serverUrl"))).toBe(LOCAL);
  });

  it("stopping the running server stops a configured connector first; a failure shows its summary and detail", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      replies: base({
        status: statusReply({ configured: true, server_url: LOCAL, register_state: "registered", output: output(true) }),
        local_server_status: runningLocal,
        stop_daemon: { value: "stopped" },
        local_server_stop: { error: "compose down failed" },
      }),
    });
    const before = await countCalls(page, "status");
    await page.getByRole("button", { name: "停止服务" }).click();
    await page.getByText("停止失败。").waitFor();
    expect(await mainText(page)).toContain("compose down failed");
    const names = (await calls(page)).map((c) => c.name);
    expect(names.indexOf("stop_daemon")).toBeLessThan(names.indexOf("local_server_stop"));
    await expect.poll(() => countCalls(page, "status")).toBeGreaterThan(before);
  });

  it.each([
    ["registered and healthy", { register_state: "registered", output: output(true) }, "运行中 · 已接入", "已接入服务器", "停止"],
    ["registered, output not JSON", { register_state: "registered", output: "not json" }, "已停止", "接入器已停止", "启动"],
    ["blocked", { register_state: "blocked", output: output(true) }, "运行中 · 未接入", "配置码已失效", undefined],
  ])("remote mode, %s", async (_, s, label, title, button) => {
    const page = await openPage(b.browser!, "/desktop", {
      storedServer: "https://s.example",
      replies: base({ status: statusReply({ configured: true, server_url: "https://s.example", computer_id: 7, daemon_build_id: "20261129165533-08a4b0a62c11", ...s }) }),
    });
    await page.getByText(title).waitFor();
    const text = await mainText(page);
    expect(text).toContain(label);
    expect(text).toContain("https://s.example");
    expect(text).toContain("20261129165533-08a4b0a62c11");
    for (const name of ["启动", "停止"]) {
      expect(await page.getByRole("button", { name, exact: true }).count()).toBe(name === button ? 1 : 0);
    }
    expect(text.includes("后台运行")).toBe(label === "运行中 · 已接入");
  });

  it("remote mode: a connector of another server; a failed start shows its summary and asks for status again", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      storedServer: "https://s.example",
      replies: base({
        status: statusReply({ configured: true, server_url: "https://other.example", register_state: "registered" }),
      }),
    });
    await page.getByText("这台电脑接入了另一台服务器（other.example）").waitFor();
    await setReply(page, "status", statusReply({ configured: true, server_url: "https://s.example", register_state: "registered" }));
    await page.getByRole("button", { name: "刷新" }).click();
    await page.getByText("已刷新").waitFor();
    await setReply(page, "start_daemon", { error: "Daemon health did not become ready within 30 seconds" });
    const before = await countCalls(page, "status");
    await page.getByRole("button", { name: "启动", exact: true }).click();
    await page.getByText("启动接入器失败。").waitFor();
    expect(await mainText(page)).toContain("Daemon health did not become ready within 30 seconds");
    await expect.poll(() => countCalls(page, "status")).toBe(before + 1);
  });

  it("remote mode without a connector offers manual configuration", async () => {
    const page = await openPage(b.browser!, "/desktop?mode=remote", { replies: base({ local_server_status: localReply() }) });
    await page.getByText("这台电脑还没有接入").waitFor();
    await page.getByRole("button", { name: "手动配置" }).click();
    await page.waitForURL(/\/desktop\/connect$/);
  });

  it("refresh: 刷新失败，请重试。 when status fails", async () => {
    const page = await openPage(b.browser!, "/desktop", { replies: base() });
    await page.getByText("未安装").waitFor();
    await setReply(page, "status", { error: "probe failed" });
    await page.getByRole("button", { name: "刷新" }).click();
    await page.getByText("刷新失败，请重试。").waitFor();
  });

  it("first replies: a failure shows its text with a retry", async () => {
    const page = await openPage(b.browser!, "/desktop", { replies: base({ status: { error: "no data root" } }) });
    await page.getByText("读取本机状态失败").waitFor();
    expect(await mainText(page)).toContain("no data root");
    await setReply(page, "status", statusReply());
    await page.getByRole("button", { name: "重试" }).click();
    await page.getByText("未安装").waitFor();
    const p2 = await openPage(b.browser!, "/desktop", { replies: base({ local_server_status: { error: "wsl gone" } }) });
    await p2.getByText("读取本机服务状态失败").waitFor();
  });

  it("polls status every 4 s and the local server every 15 s, none while hidden or while an action runs", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      clock: true,
      storedServer: "https://s.example",
      replies: base({ status: statusReply({ configured: true, server_url: "https://s.example", register_state: "registered" }), start_daemon: { hold: true } }),
    });
    await page.getByText("接入器已停止").waitFor();
    const at = async () => [await countCalls(page, "status"), await countCalls(page, "local_server_status")];
    const [s0, l0] = await at();
    await page.clock.runFor(4000);
    await expect.poll(at).toEqual([s0 + 1, l0]);
    await page.clock.runFor(11000);
    await expect.poll(at).toEqual([s0 + 4, l0 + 1]);
    await setHidden(page, true);
    await page.clock.runFor(30000);
    expect(await at()).toEqual([s0 + 4, l0 + 1]);
    await setHidden(page, false);
    await page.getByRole("button", { name: "启动", exact: true }).click();
    await page.getByText("接入器正在启动").waitFor();
    await page.clock.runFor(30000);
    expect(await at()).toEqual([s0 + 4, l0 + 1]);
    await settle(page, "start_daemon", { value: "started" });
    await expect.poll(at).toEqual([s0 + 5, l0 + 1]);
  });

  it("the switches save and read the settings again; a failed save shows its summary", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      replies: base({ local_server_status: runningLocal, set_keep_awake: { value: null }, set_run_as_admin: { error: "需要管理员" } }),
    });
    await page.getByRole("switch", { name: "保持系统唤醒" }).click();
    await expect.poll(() => calls(page)).toContainEqual({ name: "set_keep_awake", args: { enabled: false } });
    await expect.poll(() => countCalls(page, "desktop_settings")).toBe(2);
    await page.getByRole("switch", { name: "以管理员权限运行" }).click();
    await page.getByText("保存设置失败。").waitFor();
    expect(await calls(page)).toContainEqual({ name: "set_run_as_admin", args: { enabled: true } });
    await expect.poll(() => countCalls(page, "desktop_settings")).toBe(3);
  });

  it("leaving asks inside the page with Chinese buttons; 取消 keeps everything, 确定 leaves", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      storedServer: "https://s.example",
      replies: base({
        status: statusReply({ configured: true, server_url: "https://s.example", register_state: "registered", output: output(true) }),
        uninstall_daemon: { value: null },
      }),
    });
    const dialogs = nativeDialogs(page);
    await page.getByRole("button", { name: "离开当前服务器" }).click();
    const question = page.getByRole("alertdialog");
    await question.getByText("确定离开当前服务器吗？").waitFor();
    await question.getByRole("button", { name: "取消" }).click();
    await question.waitFor({ state: "detached" });
    expect(await countCalls(page, "uninstall_daemon")).toBe(0);
    await page.getByRole("button", { name: "离开当前服务器" }).click();
    await question.getByRole("button", { name: "确定" }).click();
    await expect.poll(() => countCalls(page, "uninstall_daemon")).toBe(1);
    await expect.poll(() => page.evaluate(() => localStorage.getItem("varnimoth.serverUrl"))).toBe(null);
    expect(dialogs).toEqual([]);
  });

  it.each([
    ["only a stored address (a wrong one)", {}, []],
    ["a configured connector", { status: statusReply({ configured: true, server_url: "http://127.0.0.1:9", register_state: "registered" }) }, ["uninstall_daemon"]],
    ["a running local server", { local_server_status: runningLocal }, ["local_server_stop"]],
  ] as const)("leaving with %s forgets the address and returns to the set-up screen", async (_, replies, steps) => {
    const page = await openPage(b.browser!, "/desktop", {
      storedServer: "http://127.0.0.1:9",
      replies: base({ ...replies, uninstall_daemon: { value: null }, local_server_stop: localReply({ installed: true }) }),
    });
    await page.getByRole("button", { name: "离开当前服务器" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "确定" }).click();
    await page.waitForURL((url) => url.pathname === "/");
    await page.getByRole("button", { name: "连接已有服务器" }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem("varnimoth.serverUrl"))).toBe(null);
    const names = await calls(page).then((c) => c.map((x) => x.name));
    for (const step of ["uninstall_daemon", "local_server_stop"])
      expect(names.includes(step), step).toBe((steps as readonly string[]).includes(step));
  });

  it("the question keeps the focus: Tab goes round 取消 and 确定, the page behind is inert, Escape cancels", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      storedServer: "https://s.example",
      replies: base({
        status: statusReply({ configured: true, server_url: "https://s.example", register_state: "registered", output: output(true) }),
        uninstall_daemon: { value: null },
      }),
    });
    const leave = page.getByRole("button", { name: "离开当前服务器" });
    await leave.click();
    const question = page.getByRole("alertdialog");
    await question.waitFor();
    const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim());
    await expect.poll(focused).toBe("取消");
    const seen: (string | undefined)[] = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      seen.push(await focused());
    }
    expect(seen).toEqual(["确定", "取消", "确定", "取消", "确定"]);
    const inert = () => page.evaluate(() => ["nav", "main"].map((s) => document.querySelector<HTMLElement>(s)!.inert));
    expect(await inert()).toEqual([true, true]);
    // A click on the navigation behind does nothing while the question is open.
    await page.getByRole("navigation").getByRole("link", { name: "我的" }).click({ force: true });
    expect(new URL(page.url()).pathname).toBe("/desktop");
    await page.keyboard.press("Escape");
    await question.waitFor({ state: "detached" });
    await expect.poll(inert).toEqual([false, false]);
    await expect.poll(focused).toBe("离开当前服务器");
    expect(await countCalls(page, "uninstall_daemon")).toBe(0);
    // Enter answers with the button that has the focus.
    await leave.click();
    await expect.poll(focused).toBe("取消");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await expect.poll(() => countCalls(page, "uninstall_daemon")).toBe(1);
  });

  it("one failure, one notice; one state, said once", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      storedServer: "https://s.example",
      replies: base({
        status: statusReply({ configured: true, server_url: "https://s.example", register_state: "registered", startup_error: "seed failed" }),
        start_daemon: { error: "cannot start the connector" },
      }),
    });
    await page.getByText("接入器已停止").waitFor();
    const state = await page.locator(".card.connector .state").innerText();
    expect(state.match(/已停止/g)).toHaveLength(1);
    const failures = page.getByRole("alert").filter({ hasText: "启动接入器失败。" });
    expect(await failures.count()).toBe(1);
    expect(await failures.innerText()).toContain("seed failed");
    await page.getByRole("button", { name: "启动", exact: true }).click();
    await failures.filter({ hasText: "cannot start the connector" }).waitFor();
    expect(await failures.count()).toBe(1);
  });

  it("the connector's start-up error is shown with what is missing", async () => {
    const missing = "daemon seed is missing: /home/u/.local/share/Varnimoth-prod/varnimoth.exe";
    const page = await openPage(b.browser!, "/desktop", {
      storedServer: "https://s.example",
      replies: base({ status: statusReply({ configured: true, server_url: "https://s.example", register_state: "registered", startup_error: missing }) }),
    });
    await page.getByText("接入器已停止").waitFor();
    const alert = page.getByRole("alert");
    expect(await alert.innerText()).toContain("启动接入器失败。");
    expect(await alert.innerText()).toContain(missing);
  });

  it("long error details break at spaces, and only a word too long for the line is broken", async () => {
    const words = "the connector could not reach the server because the server address did not answer in time";
    const long = "C:\\Users\\someone\\AppData\\Local\\" + "Varnimoth-prod-".repeat(12) + "varnimoth.exe";
    const page = await openPage(b.browser!, "/desktop", {
      viewport: { width: 1024, height: 640 },
      replies: base({ status: { error: `${words} ${words} ${words}\n${long}` } }),
    });
    await page.getByText("读取本机状态失败").waitFor();
    const result = await page.locator(".failure .detail").evaluate((el, text) => {
      const node = el.firstChild as Text;
      const split: string[] = [];
      let at = 0;
      for (const word of text.split(" ")) {
        const start = node.data.indexOf(word, at);
        at = start + word.length;
        const range = document.createRange();
        range.setStart(node, start);
        range.setEnd(node, at);
        const tops = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top)));
        if (tops.size > 1) split.push(word);
      }
      return { split, overflow: el.scrollWidth > el.clientWidth };
    }, `${words} ${words} ${words}`);
    expect(result).toEqual({ split: [], overflow: false });
  });
});
