import { describe, expect, it } from "vitest";
import { calls, countCalls, mainText, openPage, type Replies, setHidden, setReply, settle, useBrowser } from "./browser";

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

  it("not installed without WSL2: the install guide opens in the link window", async () => {
    const page = await openPage(b.browser!, "/desktop", {
      replies: base({ local_server_status: localReply({ wsl: { available: false, distro: "", stopped: false } }), open_webview: { value: null } }),
    });
    await page.getByText("未安装").waitFor();
    expect(await page.getByRole("button", { name: "安装并启动" }).count()).toBe(0);
    await page.getByRole("button", { name: "查看安装指引" }).click();
    await expect.poll(() => calls(page)).toContainEqual({
      name: "open_webview",
      args: { url: expect.stringMatching(/\/docs\/install-windows\/$/) },
    });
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
});
