// Server addresses: which one the web UI uses and whether it is the local server's.

const LOOPBACK_HOSTS = new Set(["localhost", "127.0.0.1", "[::1]"]);
const DEFAULT_PORTS: Record<string, string> = { "http:": "80", "https:": "443" };

interface HostPort {
  host: string;
  port: string;
}

function hostPort(address: string | undefined): HostPort | undefined {
  if (!address) return undefined;
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return undefined;
  }
  const port = url.port || DEFAULT_PORTS[url.protocol];
  if (!port || !url.hostname) return undefined;
  return { host: url.hostname.toLowerCase(), port };
}

export function isLoopbackHost(host: string): boolean {
  return LOOPBACK_HOSTS.has(host.toLowerCase());
}

/** Equal ports, and host names that are equal or both loopback names. */
export function sameServer(a: string | undefined, b: string | undefined): boolean {
  const x = hostPort(a);
  const y = hostPort(b);
  if (!x || !y || x.port !== y.port) return false;
  return x.host === y.host || (isLoopbackHost(x.host) && isLoopbackHost(y.host));
}

/** The address names the local server: the same server as its public address, or its port on a loopback name. */
export function isLocalServerAddress(address: string | undefined, localPublicUrl: string | undefined): boolean {
  if (sameServer(address, localPublicUrl)) return true;
  const x = hostPort(address);
  const y = hostPort(localPublicUrl);
  return !!x && !!y && x.port === y.port && isLoopbackHost(x.host);
}

export interface AddressSources {
  stored?: string;
  /** The connector's `server_url`. */
  connector?: string;
  /** The local server's `publicUrl`, only while it runs. */
  runningLocal?: string;
}

/** The server address in use: the stored one, else the connector's, else a running local server's. */
export function chooseServerAddress(s: AddressSources): string | undefined {
  return s.stored || s.connector || s.runningLocal || undefined;
}

export type DesktopMode = "local" | "remote";

export interface ModeInputs {
  /** The page address's query, as in location.search. */
  search: string;
  stored?: string;
  /** `server_url` of a configured connector. */
  configuredConnectorUrl?: string;
  localPublicUrl?: string;
}

export function desktopMode(m: ModeInputs): DesktopMode {
  const requested = new URLSearchParams(m.search).get("mode");
  if (requested === "local") return "local";
  const address = m.stored || m.configuredConnectorUrl;
  if (address) return isLocalServerAddress(address, m.localPublicUrl) ? "local" : "remote";
  return requested === "remote" ? "remote" : "local";
}

/** Host (with port) of an address, for display; the text itself when it is no URL. */
export function displayHost(address: string): string {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}

/** Why the set-up screen refuses a typed address. */
export type AddressRefusal = "scheme" | "space" | "control" | "host-missing" | "port" | "host";

const SPACE = /\s/u;
// C0 and C1 controls and DEL; the URL parser would drop a tab or newline without a word.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/u;
const SCHEME = /^([a-z][a-z0-9+.-]*):/i;
// What a special scheme's parser takes as the authority: up to the first "/", "\", "?" or "#".
const AUTHORITY = /^https?:[/\\]*([^/\\?#]*)/i;

/** Host and port text of an http(s) address's authority, user information dropped. */
function authorityParts(text: string): { host: string; port?: string } {
  const authority = AUTHORITY.exec(text)?.[1] ?? "";
  const hostPort = authority.slice(authority.lastIndexOf("@") + 1);
  if (hostPort.startsWith("[")) {
    const end = hostPort.indexOf("]");
    if (end < 0) return { host: hostPort };
    const rest = hostPort.slice(end + 1);
    return { host: hostPort.slice(0, end + 1), port: rest.startsWith(":") ? rest.slice(1) : undefined };
  }
  const colon = hostPort.lastIndexOf(":");
  return colon < 0 ? { host: hostPort } : { host: hostPort.slice(0, colon), port: hostPort.slice(colon + 1) };
}

/**
 * An address typed by the user: its origin, or why the web UI refuses it.
 * Only absolute http and https addresses with a host pass; blanks at either
 * end are ignored, any inside are refused.
 */
export function readServerAddress(text: string): { origin: string } | { refusal: AddressRefusal } {
  const trimmed = text.trim();
  if (CONTROL.test(trimmed)) return { refusal: "control" };
  if (SPACE.test(trimmed)) return { refusal: "space" };
  const scheme = SCHEME.exec(trimmed)?.[1].toLowerCase();
  if (scheme !== "http" && scheme !== "https") return { refusal: "scheme" };
  const { host, port } = authorityParts(trimmed);
  if (!host) return { refusal: "host-missing" };
  if (port && (!/^\d+$/.test(port) || Number(port) < 1 || Number(port) > 65535)) return { refusal: "port" };
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return { refusal: "host" };
  }
  if (!url.hostname) return { refusal: "host-missing" };
  return { origin: url.origin };
}

export function originOf(address: string): string | undefined {
  try {
    const origin = new URL(address).origin;
    return origin === "null" ? undefined : origin;
  } catch {
    return undefined;
  }
}
