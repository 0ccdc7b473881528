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

// A control character, a space or DEL: the URL reader drops tabs and line
// breaks inside an address silently, so the origin kept would differ from
// the text the user sees.
const CONTROL_OR_SPACE = /[\u0000-\u0020\u007f]/;

/**
 * The origin of an address typed by the user, or undefined when the web UI
 * refuses it: anything that is not an absolute http or https address, and
 * any address with a control character, a space or DEL inside.
 */
export function parseServerAddress(text: string): string | undefined {
  const trimmed = text.trim();
  if (CONTROL_OR_SPACE.test(trimmed)) return undefined;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return undefined;
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || !url.hostname) return undefined;
  return url.origin;
}

export function originOf(address: string): string | undefined {
  try {
    const origin = new URL(address).origin;
    return origin === "null" ? undefined : origin;
  } catch {
    return undefined;
  }
}
