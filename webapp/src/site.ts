// The platform's public site, for its guide pages.
import { storedServerAddress } from "./store";

declare const __PLATFORM_SITE__: string;

const webOrigin = (address: string | undefined): string | undefined => {
  if (!address) return undefined;
  try {
    const url = new URL(address.trim());
    return url.protocol === "http:" || url.protocol === "https:" ? url.origin : undefined;
  } catch {
    return undefined;
  }
};

/**
 * The Windows install guide: on the platform site when the build names one,
 * else on the server in use. Undefined when neither is an http(s) site: the
 * page's own origin is the program's scheme, which the link window refuses.
 */
export function installGuideAddress(
  site: string = __PLATFORM_SITE__,
  server: string | undefined = storedServerAddress(),
): string | undefined {
  const base = webOrigin(site) ?? webOrigin(server);
  return base ? new URL("/docs/install-windows/", base).href : undefined;
}
