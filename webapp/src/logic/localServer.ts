// The local-server section of the local mode: its state, label and button.
import type { LocalServerStatus } from "../replies";

export const ENV_UNSUPPORTED = "env_unsupported";
export const ENV_UNSUPPORTED_TEXT =
  "这台电脑的 WSL 不能自动安装或启动 Docker，无法继续安装或启动服务。请改用标准 Ubuntu 的 WSL2 环境后重试；需要帮助可以查看安装指引。";

export type LocalAction = "install" | "start";

export interface LocalFailure {
  action: LocalAction;
  message: string;
  code?: string;
}

export type LocalButton = "stop" | "start" | "install" | "guide" | "retry" | "spinner";

export interface LocalView {
  label: string;
  buttons: LocalButton[];
  /** Texts shown under the state. */
  notes: string[];
}

export function localServerView(
  status: LocalServerStatus,
  busy: LocalAction | undefined,
  failure: LocalFailure | undefined,
): LocalView {
  if (busy === "install") return { label: "正在安装…", buttons: ["spinner"], notes: ["首次安装需要几分钟，请保持窗口打开。"] };
  if (busy === "start") return { label: "正在启动…", buttons: ["spinner"], notes: ["首次启动会久一点。"] };
  if (failure) {
    const unsupported = failure.code === ENV_UNSUPPORTED;
    return {
      label: failure.action === "install" ? "安装失败" : "启动失败",
      buttons: unsupported ? ["retry", "guide"] : ["retry"],
      notes: unsupported ? [ENV_UNSUPPORTED_TEXT] : [failure.message],
    };
  }
  if (status.running) return { label: "运行中", buttons: ["stop"], notes: [] };
  if (status.installed) return { label: "已停止", buttons: ["start"], notes: [] };
  return { label: "未安装", buttons: [status.wslAvailable === false ? "guide" : "install"], notes: [] };
}

const SEARCH_LABELS: Record<string, string> = {
  normal: "正常",
  rebuilding: "正在重建",
  degraded: "部分可用",
  unavailable: "不可用",
};

export function searchStateLabel(state: string | undefined): string {
  if (!state) return "—";
  return SEARCH_LABELS[state] ?? state;
}

/** The hint shown while sharing is enabled and not ready; undefined when there is none. */
export function sharingHint(enabled: boolean, state: string | undefined): string | undefined {
  if (!enabled || state === "ready") return undefined;
  switch (state) {
    case "rules-missing":
      return "共享规则缺失，关闭后再开启一次。";
    case "port-taken":
      return "监听端口被占用，其他设备暂时连不上。";
    case "firewall-missing":
      return "防火墙没有放行，其他设备暂时连不上。";
    default:
      return "共享状态未知，其他设备可能连不上。";
  }
}
