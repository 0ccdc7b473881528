import { describe, expect, it } from "vitest";
import { readConnectorStatus } from "../replies";
import { type CardInputs, cardState, connectorActive, connectorCard } from "./connector";

const out = (health: boolean, taskState = "Ready") => JSON.stringify({ buildId: null, health, instanceId: null, taskState });
const status = (register_state: string | null, output: string) =>
  readConnectorStatus({ configured: true, register_state, output });

describe("connector card, first match wins", () => {
  const healthyRegistered = status("registered", out(true, "Running"));
  const rows: [string, CardInputs, [string, string, string]][] = [
    ["another server, healthy", { status: healthyRegistered, otherServer: true, otherServerHost: "a.example:8080" },
      ["运行中 · 未接入", "这台电脑接入了另一台服务器（a.example:8080）", "none"]],
    ["another server, stopped", { status: status("registered", out(false)), otherServer: true },
      ["已停止", "这台电脑接入了另一台服务器", "none"]],
    ["another account, healthy", { status: healthyRegistered, otherAccount: true },
      ["运行中 · 其他账号", "这台电脑已接入其他账号", "none"]],
    ["another account, stopped", { status: status(null, out(false)), otherAccount: true },
      ["已停止", "这台电脑已接入其他账号", "none"]],
    ["computer removed", { status: healthyRegistered, computerRemoved: true }, ["运行中 · 未接入", "这台电脑已被移除", "none"]],
    ["start in progress", { status: healthyRegistered, starting: true }, ["正在启动", "接入器正在启动", "spinner"]],
    ["deleted", { status: status("deleted", out(true)) }, ["运行中 · 未接入", "这台电脑已被移除", "none"]],
    ["deleting", { status: status("deleting", out(true)) }, ["运行中 · 未接入", "这台电脑已被移除", "none"]],
    ["blocked", { status: status("blocked", out(true)) }, ["运行中 · 未接入", "配置码已失效", "none"]],
    ["superseded", { status: status("superseded", out(true)) }, ["运行中 · 未接入", "接入器需要重启", "stop"]],
    ["registered and healthy", { status: healthyRegistered }, ["运行中 · 已接入", "已接入服务器", "stop"]],
    ["registered, not healthy", { status: status("registered", out(false, "Running")) }, ["已停止", "接入器已停止", "start"]],
    ["registered, output not JSON", { status: status("registered", "health: true") }, ["已停止", "接入器已停止", "start"]],
    ["registering", { status: status("registering", out(false)) }, ["运行中 · 接入中", "正在接入服务器", "stop"]],
    ["retrying", { status: status("retrying", out(true)) }, ["运行中 · 接入中", "正在接入服务器", "stop"]],
    ["process runs, no register state", { status: status(null, out(false, "Running")) }, ["运行中 · 未接入", "连不上服务器", "none"]],
    ["nothing known", { status: status(null, out(false)) }, ["已停止", "接入器已停止", "start"]],
    ["unknown register state", { status: status("paused", "") }, ["已停止", "接入器已停止", "start"]],
  ];
  it.each(rows)("%s", (_, inputs, [label, title, button]) => {
    expect(connectorCard(inputs)).toEqual({ label, title, button });
  });
});

it("connected or connecting: registered and healthy, registering or retrying, starting; not a superseded one", () => {
  const active = (inputs: CardInputs) => connectorActive(connectorCard(inputs));
  expect(active({ status: status("registered", out(true)) })).toBe(true);
  expect(active({ status: status("retrying", out(false)) })).toBe(true);
  expect(active({ status: status(null, out(false)), starting: true })).toBe(true);
  expect(active({ status: status("superseded", out(true)) })).toBe(false);
  expect(active({ status: status("registered", out(true)), otherAccount: true })).toBe(false);
  expect(active({ status: status(null, out(true, "Running")) })).toBe(false);
});

it("each state is said once: a label the title already holds is left out", () => {
  expect(cardState({ label: "已停止", title: "接入器已停止", button: "start" })).toEqual({ title: "接入器已停止" });
  expect(cardState({ label: "正在启动", title: "接入器正在启动", button: "spinner" })).toEqual({ title: "接入器正在启动" });
  expect(cardState({ label: "已停止", title: "这台电脑已接入其他账号", button: "none" })).toEqual({
    label: "已停止",
    title: "这台电脑已接入其他账号",
  });
  expect(cardState({ label: "运行中 · 已接入", title: "已接入服务器", button: "stop" })).toEqual({
    label: "运行中 · 已接入",
    title: "已接入服务器",
  });
});
