// Typed wrappers of the window shell's commands, with their exact argument keys.
import { invoke } from "./bridge";
import {
  readAvailableVersion,
  readConnectorStatus,
  readDesktopSettings,
  readDownloadedVersion,
  readLocalServerStatus,
  readSavedPath,
  readSharingStatus,
  readText,
  readUpdateStatus,
} from "./replies";

export const status = () => invoke("status").then(readConnectorStatus);
export const deviceName = () => invoke("device_name").then(readText);
export const saveConfig = (code: string) =>
  invoke("save_config", { daemonInstallConfig: code.trim() }).then(readText);

export const desktopSettings = () => invoke("desktop_settings").then(readDesktopSettings);
export const setKeepAwake = (enabled: boolean) => invoke("set_keep_awake", { enabled }).then(() => undefined);
export const setRunAsAdmin = (enabled: boolean) => invoke("set_run_as_admin", { enabled }).then(readText);

export const startDaemon = () => invoke("start_daemon").then(readText);
export const stopDaemon = () => invoke("stop_daemon").then(readText);
export const restartDaemon = () => invoke("restart_daemon").then(readText);
export const uninstallDaemon = () => invoke("uninstall_daemon").then(() => undefined);

export const updateStatus = () => invoke("update_status").then(readUpdateStatus);
export const updateCheck = () => invoke("update_check").then(readAvailableVersion);
export const updateDownload = () => invoke("update_download").then(readDownloadedVersion);
export const updateApply = () => invoke("update_apply").then(() => undefined);

export const localServerStatus = () => invoke("local_server_status").then(readLocalServerStatus);
export const localServerInstall = () => invoke("local_server_install").then(readLocalServerStatus);
export const localServerStart = () => invoke("local_server_start").then(readLocalServerStatus);
export const localServerStop = () => invoke("local_server_stop").then(readLocalServerStatus);

export const sharingStatus = () => invoke("local_server_sharing_status").then(readSharingStatus);
export const sharingEnable = () => invoke("local_server_sharing_enable").then(readSharingStatus);
export const sharingDisable = () => invoke("local_server_sharing_disable").then(readSharingStatus);

export const openWebview = (url: string) => invoke("open_webview", { url }).then(() => undefined);
export const openExternal = (url: string) => invoke("open_external", { url }).then(() => undefined);
/** Resolves with the saved file's path, or undefined when the user cancelled. */
export const downloadFile = (url: string, filename: string) =>
  invoke("download_file", { url, filename }).then(readSavedPath);
/** Resolves with the saved file's path, or undefined when the user cancelled. */
export const saveFile = (filename: string, text: string) => invoke("save_file", { filename, text }).then(readSavedPath);

export interface CaptureRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const CAPTURE_MAX_EDGE = 4096;
export const CAPTURE_QUALITY = 90;

export const captureWebview = (rect: CaptureRect, viewportWidth: number) =>
  invoke("capture_webview", {
    rect: { x: rect.x, y: rect.y, w: rect.w, h: rect.h },
    viewportWidth,
    maxEdge: CAPTURE_MAX_EDGE,
    quality: CAPTURE_QUALITY,
  }).then((reply) => {
    if (!(reply instanceof Uint8Array)) throw new Error("capture reply is not an image");
    return reply;
  });

export const printExportHtml = (html: string, fileName: string) =>
  invoke("print_export_html", { html, fileName }).then(() => undefined);
