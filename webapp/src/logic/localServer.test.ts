import { describe, expect, it } from "vitest";
import { readLocalServerStatus } from "../replies";
import { ENV_UNSUPPORTED_TEXT, type LocalAction, type LocalFailure, localServerView, sharingHint } from "./localServer";

const st = (r: object) => readLocalServerStatus({ wsl: { available: true }, ...r });

describe("local server section", () => {
  it.each([
    ["running", st({ installed: true, running: true }), undefined, undefined, "运行中", ["stop"]],
    ["stopped", st({ installed: true }), undefined, undefined, "已停止", ["start"]],
    ["not installed", st({}), undefined, undefined, "未安装", ["install"]],
    ["not installed, no WSL2", st({ wsl: { available: false } }), undefined, undefined, "未安装", ["guide"]],
    ["installing", st({}), "install", undefined, "正在安装…", ["spinner"]],
    ["starting", st({ installed: true }), "start", undefined, "正在启动…", ["spinner"]],
    ["install failed", st({}), undefined, { action: "install", message: "exit 1" }, "安装失败", ["retry"]],
    ["start failed, unsupported", st({ installed: true }), undefined,
      { action: "start", message: "x", code: "env_unsupported" }, "启动失败", ["retry", "guide"]],
  ] as [string, ReturnType<typeof st>, LocalAction | undefined, LocalFailure | undefined, string, string[]][])(
    "%s",
    (_, status, busy, failure, label, buttons) => {
      const view = localServerView(status, busy, failure);
      expect(view.label).toBe(label);
      expect(view.buttons).toEqual(buttons);
    },
  );

  it("notes: the install and start waits, the failure's text, the unsupported WSL text", () => {
    expect(localServerView(st({}), "install", undefined).notes).toEqual(["首次安装需要几分钟，请保持窗口打开。"]);
    expect(localServerView(st({}), "start", undefined).notes).toEqual(["首次启动会久一点。"]);
    expect(localServerView(st({}), undefined, { action: "install", message: "tail" }).notes).toEqual(["tail"]);
    expect(localServerView(st({}), undefined, { action: "start", message: "m", code: "env_unsupported" }).notes)
      .toEqual([ENV_UNSUPPORTED_TEXT]);
  });
});

it.each([
  [false, "rules-missing", undefined],
  [true, "ready", undefined],
  [true, "rules-missing", "共享规则缺失，关闭后再开启一次。"],
  [true, "port-taken", "监听端口被占用，其他设备暂时连不上。"],
  [true, "firewall-missing", "防火墙没有放行，其他设备暂时连不上。"],
  [true, "unknown", "共享状态未知，其他设备可能连不上。"],
  [true, undefined, "共享状态未知，其他设备可能连不上。"],
])("sharing enabled %s in state %s: hint %s", (enabled, state, hint) => {
  expect(sharingHint(enabled, state)).toBe(hint);
});
