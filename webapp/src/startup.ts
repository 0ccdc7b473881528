// Start-up in the desktop program: which server the web UI uses.
import { windowLabel } from "./bridge";
import { localServerStatus, localServerStop, status } from "./commands";
import { chooseServerAddress, isLocalServerAddress } from "./logic/address";
import { log } from "./log";
import { storedServerAddress } from "./store";
import type { ConnectorStatus, LocalServerStatus } from "./replies";

export interface ServerChoice {
  address?: string;
  /** Offered for the first set-up when the address is the local server's. */
  bootstrapCode?: string;
}

export function chooseServer(
  stored: string | undefined,
  connector: ConnectorStatus | undefined,
  local: LocalServerStatus | undefined,
): ServerChoice & { stopLocal: boolean } {
  const address = chooseServerAddress({
    stored,
    connector: connector?.serverUrl,
    runningLocal: local?.running ? local.publicUrl : undefined,
  });
  const isLocal = !!address && isLocalServerAddress(address, local?.publicUrl);
  return {
    address,
    bootstrapCode: isLocal ? local?.bootstrapCode : undefined,
    stopLocal: !!address && !isLocal && !!local?.installed && !!local.running,
  };
}

/** The shell window whose web UI owns the start-up's side effects. */
const MAIN_WINDOW = "main";

/**
 * The desktop start-up: picks the server address and, in the main window only,
 * stops a local server that the address does not name. Other windows (the
 * print window loads the same page) read the same choice and change nothing.
 */
export async function desktopStartup(): Promise<ServerChoice> {
  const [l, s] = await Promise.allSettled([localServerStatus(), status()]);
  const local = l.status === "fulfilled" ? l.value : undefined;
  const connector = s.status === "fulfilled" ? s.value : undefined;
  const choice = chooseServer(storedServerAddress(), connector, local);
  if (choice.stopLocal && windowLabel() === MAIN_WINDOW) {
    log("info", `server ${choice.address} is not the local server; stopping the local server`);
    await localServerStop().catch((e) => log("warn", `local_server_stop: ${String(e?.message ?? e)}`));
  }
  return { address: choice.address, bootstrapCode: choice.bootstrapCode };
}
