// Links and attachments: inside the desktop program through the shell, with a notice on failure.
import { toFailure } from "../bridge";
import { downloadFile, openExternal, openWebview } from "../commands";
import { log } from "../log";
import { downloadAddress, fileNameFromAddress } from "../logic/filenames";
import { notify } from "../ui/notices";

/** The notice says only that it failed; the log keeps why. */
const failed = (command: string, url: string, notice: string) => (error: unknown) => {
  log("warn", `${command} ${url}: ${toFailure(error).message}`);
  notify(notice);
};

/** Opens an address in the program's own link window. */
export function openInApp(url: string): Promise<void> {
  return openWebview(url).catch(failed("open_webview", url, "无法打开网页，请稍后重试"));
}

/** Opens an address in the default browser. */
export function openInBrowser(url: string): Promise<void> {
  return openExternal(url).catch(failed("open_external", url, "无法打开浏览器，请稍后重试"));
}

/** Opens an attachment that cannot be downloaded. */
export function openAttachment(url: string): Promise<void> {
  return openWebview(url).catch(failed("open_webview", url, "无法打开文件，请稍后重试"));
}

/** Downloads an attachment through the save dialog; resolves with the saved path, undefined when cancelled or failed. */
export async function downloadAttachment(url: string): Promise<string | undefined> {
  const name = fileNameFromAddress(url);
  try {
    return await downloadFile(downloadAddress(url), name);
  } catch (error) {
    notify("下载失败", name);
    return undefined;
  }
}
