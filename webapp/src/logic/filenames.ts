// File names the web UI gives to what it saves.

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

/** "varnimoth-diagnostics-" + the time in ISO form with ":" and "." replaced by "-" + ".txt". */
export function diagnosticsFileName(now: Date): string {
  return `varnimoth-diagnostics-${now.toISOString().replace(/[:.]/g, "-")}.txt`;
}

/** "图片标注-" + local date and time as fourteen digits + ".jpg". */
export function captureFileName(now: Date): string {
  const stamp =
    pad(now.getFullYear(), 4) +
    pad(now.getMonth() + 1) +
    pad(now.getDate()) +
    pad(now.getHours()) +
    pad(now.getMinutes()) +
    pad(now.getSeconds());
  return `图片标注-${stamp}.jpg`;
}

/** The address with the query parameter download=1, for `download_file`. */
export function downloadAddress(address: string): string {
  try {
    const url = new URL(address, globalThis.location?.href);
    url.searchParams.set("download", "1");
    return url.href;
  } catch {
    return address + (address.includes("?") ? "&" : "?") + "download=1";
  }
}

/** The file name an address names: its last path segment, percent-decoded. */
export function fileNameFromAddress(address: string): string {
  let path = address;
  try {
    path = new URL(address, "http://x/").pathname;
  } catch {
    path = address.split(/[?#]/)[0];
  }
  const last = path.split("/").filter(Boolean).pop() ?? "";
  let name = last;
  try {
    name = decodeURIComponent(last);
  } catch {
    // keep the encoded form
  }
  return name || "download";
}
