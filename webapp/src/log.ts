// The web UI's own log: kept in memory for the diagnostics page's export.

const MAX_LINES = 2000;
const lines: string[] = [];

export type LogLevel = "info" | "warn" | "error";

export function log(level: LogLevel, message: string): void {
  lines.push(`${new Date().toISOString()} ${level.toUpperCase()} ${message}`);
  if (lines.length > MAX_LINES) lines.splice(0, lines.length - MAX_LINES);
}

export function logLines(): readonly string[] {
  return lines;
}

/** Records uncaught errors too, so an export shows what went wrong. */
export function installErrorLog(): void {
  addEventListener("error", (e) => log("error", e.message || String(e.error)));
  addEventListener("unhandledrejection", (e) => log("error", `unhandled rejection: ${String(e.reason)}`));
}
