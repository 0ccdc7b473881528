// The platform's public site, for its guide pages.
import { storedServerAddress } from "./store";

declare const __PLATFORM_SITE__: string;

/** The Windows install guide: on the platform site when the build names one, else on the server in use. */
export function installGuideAddress(): string {
  const base = __PLATFORM_SITE__ || storedServerAddress() || location.origin;
  return new URL("/docs/install-windows/", base).href;
}
