// Readers of the command replies. Only the fields the pages use are read; a
// field that is missing or of the wrong type counts as absent, so a shell that
// answers with an older or damaged record never breaks a page.

type Json = Record<string, unknown>;

function record(value: unknown): Json {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Json) : {};
}

function bool(value: unknown): boolean | undefined {
  return typeof value === "boolean" ? value : undefined;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function count(value: unknown): number | undefined {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? value : undefined;
}

export type RegisterState =
  | "registered"
  | "registering"
  | "retrying"
  | "blocked"
  | "superseded"
  | "deleted"
  | "deleting";

export interface ConnectorStatus {
  configured: boolean;
  computerId?: number;
  serverUrl?: string;
  registerState?: string;
  daemonBuildId?: string;
  startupError?: string;
  /** From `output`: the connector answered its status check. */
  health: boolean;
  /** From `output`: "Running" while the connector's process runs. */
  taskState?: string;
}

/** The connector summary inside `status`: a JSON text; text that is not a JSON object counts as an empty object. */
export function readStatusOutput(output: unknown): { health: boolean; taskState?: string } {
  let parsed: unknown;
  try {
    parsed = typeof output === "string" ? JSON.parse(output) : undefined;
  } catch {
    parsed = undefined;
  }
  const o = record(parsed);
  return { health: o.health === true, taskState: text(o.taskState) };
}

export function readConnectorStatus(reply: unknown): ConnectorStatus {
  const r = record(reply);
  return {
    configured: r.configured === true,
    computerId: count(r.computer_id),
    serverUrl: text(r.server_url),
    registerState: text(r.register_state),
    daemonBuildId: text(r.daemon_build_id),
    startupError: text(r.startup_error),
    ...readStatusOutput(r.output),
  };
}

export interface DesktopSettings {
  supported: boolean;
  keepAwake: boolean;
  runAsAdmin: boolean;
  canRunAsAdmin: boolean;
}

export function readDesktopSettings(reply: unknown): DesktopSettings {
  const r = record(reply);
  return {
    supported: r.supported === true,
    keepAwake: r.keepAwake === true,
    runAsAdmin: r.runAsAdmin === true,
    canRunAsAdmin: r.canRunAsAdmin === true,
  };
}

export type SearchState = "normal" | "rebuilding" | "degraded" | "unavailable";

export interface LocalServerStatus {
  installed: boolean;
  running: boolean;
  publicUrl?: string;
  bootstrapCode?: string;
  serverBuildId?: string;
  searchState?: string;
  /** `available` of `wsl`; absent when `wsl` is not an object with a boolean `available`. */
  wslAvailable?: boolean;
  guidance: string;
  localOnly: boolean;
}

export function readLocalServerStatus(reply: unknown): LocalServerStatus {
  const r = record(reply);
  return {
    installed: r.installed === true,
    running: r.running === true,
    publicUrl: text(r.publicUrl) || undefined,
    bootstrapCode: text(r.bootstrapCode) || undefined,
    serverBuildId: text(r.serverBuildId),
    searchState: text(r.searchState),
    wslAvailable: bool(record(r.wsl).available),
    guidance: text(r.guidance) ?? "",
    localOnly: r.localOnly === true,
  };
}

export interface SharingStatus {
  visible: boolean;
  enabled: boolean;
  state?: string;
  lanUrl?: string;
}

export function readSharingStatus(reply: unknown): SharingStatus {
  const r = record(reply);
  return {
    visible: r.visible === true,
    enabled: r.enabled === true,
    state: text(r.state),
    lanUrl: text(r.lanUrl) || undefined,
  };
}

export interface UpdateStatus {
  supported: boolean;
  feedConfigured: boolean;
  feedErrorKind?: string;
  pendingVersion?: string;
}

export function readUpdateStatus(reply: unknown): UpdateStatus {
  const r = record(reply);
  return {
    supported: r.supported === true,
    feedConfigured: r.feedConfigured === true,
    feedErrorKind: text(r.feedErrorKind),
    pendingVersion: text(r.pendingVersion) || undefined,
  };
}

export function readAvailableVersion(reply: unknown): string | undefined {
  return text(record(reply).availableVersion) || undefined;
}

export function readDownloadedVersion(reply: unknown): string | undefined {
  return text(record(reply).version) || undefined;
}

/** `save_file` and `download_file`: the saved file's path, or undefined when the user cancelled. */
export function readSavedPath(reply: unknown): string | undefined {
  return text(reply) || undefined;
}

export function readText(reply: unknown): string {
  return text(reply) ?? "";
}

