// The connector card of the remote mode: its state from the `status` reply, first match wins.
import type { ConnectorStatus } from "../replies";

export type CardButton = "none" | "start" | "stop" | "spinner";

export interface ConnectorCard {
  label: string;
  title: string;
  button: CardButton;
}

export interface CardInputs {
  status: ConnectorStatus;
  /** The connector is configured for a server other than the one in use. */
  otherServer?: boolean;
  /** Host of that other server, shown in the title when known. */
  otherServerHost?: string;
  /** The platform computer belongs to another account. */
  otherAccount?: boolean;
  /** The platform computer was removed. */
  computerRemoved?: boolean;
  /** A start is in progress. */
  starting?: boolean;
}

export function connectorCard(c: CardInputs): ConnectorCard {
  const { health, registerState: state, taskState } = c.status;
  if (c.otherServer) {
    return {
      label: health ? "运行中 · 未接入" : "已停止",
      title: c.otherServerHost ? `这台电脑接入了另一台服务器（${c.otherServerHost}）` : "这台电脑接入了另一台服务器",
      button: "none",
    };
  }
  if (c.otherAccount) return { label: health ? "运行中 · 其他账号" : "已停止", title: "这台电脑已接入其他账号", button: "none" };
  if (c.computerRemoved) return { label: "运行中 · 未接入", title: "这台电脑已被移除", button: "none" };
  if (c.starting) return { label: "正在启动", title: "接入器正在启动", button: "spinner" };
  if (state === "deleted" || state === "deleting") return { label: "运行中 · 未接入", title: "这台电脑已被移除", button: "none" };
  if (state === "blocked") return { label: "运行中 · 未接入", title: "配置码已失效", button: "none" };
  if (state === "superseded") return { label: "运行中 · 未接入", title: "接入器需要重启", button: "stop" };
  if (state === "registered" && health) return { label: "运行中 · 已接入", title: "已接入服务器", button: "stop" };
  if (state === "registered") return { label: "已停止", title: "接入器已停止", button: "start" };
  if (state === "registering" || state === "retrying") return { label: "运行中 · 接入中", title: "正在接入服务器", button: "stop" };
  if (taskState === "Running") return { label: "运行中 · 未接入", title: "连不上服务器", button: "none" };
  return { label: "已停止", title: "接入器已停止", button: "start" };
}

/** Connected or connecting for this account: registered and healthy, registering, or starting. */
export function connectorActive(card: ConnectorCard): boolean {
  return ["已接入服务器", "正在接入服务器", "接入器正在启动"].includes(card.title);
}

/** The card's state as shown: the label is left out where the title already says it ("接入器已停止"). */
export function cardState(card: ConnectorCard): { label?: string; title: string } {
  return card.title.includes(card.label) ? { title: card.title } : { label: card.label, title: card.title };
}
