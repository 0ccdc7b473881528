// PDF export of a rendered Markdown document.
import { isDesktop } from "../bridge";
import { printExportHtml } from "../commands";

const IMAGE_MAX_EDGE = 1600;

/** A whole HTML document: the page's style rules and the document, images reduced and inlined. */
export async function exportDocumentHtml(element: Element, title: string): Promise<string> {
  const copy = element.cloneNode(true) as Element;
  const originals = element.querySelectorAll("img");
  const copies = copy.querySelectorAll("img");
  await Promise.all(
    Array.from(originals, async (img, i) => {
      const inlined = await inlineImage(img);
      if (inlined) copies[i].setAttribute("src", inlined);
      copies[i].removeAttribute("srcset");
    }),
  );
  const styles = pageStyleRules();
  return (
    `<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><title>${escapeHtml(title)}</title>` +
    `<style>${styles}</style></head><body>${copy.outerHTML}</body></html>`
  );
}

/** In the desktop program the shell prints the document to PDF; elsewhere the browser prints a hidden frame. */
export async function exportPdf(element: Element, fileName: string): Promise<void> {
  const html = await exportDocumentHtml(element, fileName);
  if (isDesktop()) return printExportHtml(html, fileName);
  const frame = document.createElement("iframe");
  frame.style.cssText = "position:fixed;width:0;height:0;border:0;visibility:hidden";
  frame.srcdoc = html;
  document.body.append(frame);
  await new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
  frame.contentWindow?.print();
  setTimeout(() => frame.remove(), 60_000);
}

function pageStyleRules(): string {
  let css = "";
  for (const sheet of Array.from(document.styleSheets)) {
    try {
      for (const rule of Array.from(sheet.cssRules)) css += rule.cssText + "\n";
    } catch {
      // a style sheet of another origin cannot be read
    }
  }
  return css.replace(/<\/style/gi, "<\\/style");
}

async function inlineImage(img: HTMLImageElement): Promise<string | undefined> {
  try {
    if (!img.complete) await img.decode();
    const w = img.naturalWidth;
    const h = img.naturalHeight;
    if (!w || !h) return undefined;
    const scale = Math.min(1, IMAGE_MAX_EDGE / Math.max(w, h));
    const canvas = document.createElement("canvas");
    canvas.width = Math.round(w * scale);
    canvas.height = Math.round(h * scale);
    canvas.getContext("2d")!.drawImage(img, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL("image/jpeg", 0.85);
  } catch {
    return undefined;
  }
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]!);
}
