// Screenshots of a page element for image annotation.
import { captureWebview } from "../commands";
import { captureFileName } from "../logic/filenames";
import { log } from "../log";

/** The element as a JPEG file: the shell's capture, or the element drawn by the page when that fails. */
export async function captureElement(element: Element, now = new Date()): Promise<File> {
  const name = captureFileName(now);
  const box = element.getBoundingClientRect();
  try {
    const bytes = await captureWebview({ x: box.left, y: box.top, w: box.width, h: box.height }, innerWidth);
    return new File([bytes as BlobPart], name, { type: "image/jpeg" });
  } catch (error) {
    log("warn", `capture_webview failed, drawing the element: ${String((error as Error).message ?? error)}`);
    return new File([await drawElement(element, box)], name, { type: "image/jpeg" });
  }
}

/** Draws the element through an SVG foreignObject copy with the page's computed styles inlined. */
async function drawElement(element: Element, box: DOMRect): Promise<Blob> {
  const width = Math.max(1, Math.ceil(box.width));
  const height = Math.max(1, Math.ceil(box.height));
  const copy = element.cloneNode(true) as Element;
  inlineStyles(element, copy);
  copy.setAttribute("xmlns", "http://www.w3.org/1999/xhtml");
  const markup = new XMLSerializer().serializeToString(copy);
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}">` +
    `<foreignObject width="100%" height="100%">${markup}</foreignObject></svg>`;
  const image = new Image();
  image.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
  await image.decode();
  const scale = Math.min(devicePixelRatio || 1, 4096 / Math.max(width, height));
  const canvas = document.createElement("canvas");
  canvas.width = Math.round(width * scale);
  canvas.height = Math.round(height * scale);
  const context = canvas.getContext("2d")!;
  context.fillStyle = "#fff";
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.scale(scale, scale);
  context.drawImage(image, 0, 0);
  return new Promise((resolve, reject) =>
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error("drawing failed"))), "image/jpeg", 0.9),
  );
}

function inlineStyles(source: Element, target: Element): void {
  const computed = getComputedStyle(source);
  let css = "";
  for (let i = 0; i < computed.length; i++) {
    const name = computed[i];
    css += `${name}:${computed.getPropertyValue(name)};`;
  }
  target.setAttribute("style", css);
  for (let i = 0; i < source.children.length; i++) inlineStyles(source.children[i], target.children[i]);
}
