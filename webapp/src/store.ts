// What the web UI keeps in the page's local storage.

const SERVER_ADDRESS_KEY = "varnimoth.serverUrl";
/** Dispatched on the window whenever the stored server address changes. */
export const SERVER_ADDRESS_EVENT = "varnimoth:server-address";

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

export function storedServerAddress(): string | undefined {
  return storage()?.getItem(SERVER_ADDRESS_KEY)?.trim() || undefined;
}

export function storeServerAddress(address: string | undefined): void {
  const s = storage();
  if (!s) return;
  const before = storedServerAddress();
  if (address) s.setItem(SERVER_ADDRESS_KEY, address);
  else s.removeItem(SERVER_ADDRESS_KEY);
  if (storedServerAddress() !== before) globalThis.dispatchEvent?.(new Event(SERVER_ADDRESS_EVENT));
}
