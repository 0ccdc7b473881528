// The PDF viewer page: opens the address in ?file= (or the one handed to open()),
// fits pages to the width, zooms, counts pages. Scripts inside documents never run.
import "./viewer.css";
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";
import type { PDFDocumentLoadingTask, PDFDocumentProxy } from "pdfjs-dist";

export const TEXT_PASSWORD = "该 PDF 需要密码，无法在应用内预览";
export const TEXT_NO_VIEWER = "无法初始化 PDF 查看器";
export const TEXT_FAILED = "PDF 加载失败，请稍后重试";
const READY_MESSAGE = "varnimoth-pdf-viewer-ready";

const ZOOM_STEP = 1.25;
const ZOOM_MIN = 0.25;
const ZOOM_MAX = 5;

const toolbar = document.querySelector<HTMLElement>(".toolbar")!;
const messageBox = document.querySelector<HTMLElement>(".message")!;
const pagesBox = document.querySelector<HTMLElement>(".pages")!;
const zoomLabel = document.querySelector<HTMLElement>(".zoom-level")!;
const counter = document.querySelector<HTMLElement>(".page-counter")!;

type Pdfjs = typeof import("pdfjs-dist");

interface PageSlot {
  element: HTMLDivElement;
  width: number;
  height: number;
  rendered?: number;
}

let pdfjs: Pdfjs | undefined;
let task: PDFDocumentLoadingTask | undefined;
let doc: PDFDocumentProxy | undefined;
let slots: PageSlot[] = [];
let zoom = 1; // relative to the page width
let current = 1;
let observer: IntersectionObserver | undefined;

function show(text: string) {
  messageBox.textContent = text;
  document.body.dataset.state = text === TEXT_PASSWORD ? "password" : text === TEXT_NO_VIEWER ? "no-viewer" : "failed";
}

function fitScale(slot: PageSlot): number {
  const width = Math.max(100, pagesBox.clientWidth - 24);
  return (width / slot.width) * zoom;
}

function layout() {
  for (const slot of slots) {
    const scale = fitScale(slot);
    slot.element.style.width = `${Math.floor(slot.width * scale)}px`;
    slot.element.style.height = `${Math.floor(slot.height * scale)}px`;
  }
  zoomLabel.textContent = `${Math.round(zoom * 100)}%`;
}

async function render(index: number) {
  const slot = slots[index];
  if (!doc || !slot) return;
  const scale = fitScale(slot);
  if (slot.rendered === scale) return;
  slot.rendered = scale;
  const page = await doc.getPage(index + 1);
  const viewport = page.getViewport({ scale: scale * (devicePixelRatio || 1) });
  const canvas = document.createElement("canvas");
  canvas.width = Math.floor(viewport.width);
  canvas.height = Math.floor(viewport.height);
  await page.render({ canvas, canvasContext: canvas.getContext("2d")!, viewport }).promise;
  if (slot.rendered === scale) slot.element.replaceChildren(canvas);
}

function updateCounter() {
  counter.textContent = `第 ${current} / ${slots.length} 页`;
}

function observe() {
  observer?.disconnect();
  const visible = new Map<number, number>();
  observer = new IntersectionObserver(
    (entries) => {
      for (const e of entries) {
        const index = Number((e.target as HTMLElement).dataset.index);
        if (e.isIntersecting) {
          visible.set(index, e.intersectionRatio);
          void render(index);
        } else visible.delete(index);
      }
      let best = -1;
      let ratio = -1;
      for (const [i, r] of visible) if (r > ratio || (r === ratio && i < best)) [best, ratio] = [i, r];
      if (best >= 0) {
        current = best + 1;
        updateCounter();
      }
    },
    { root: pagesBox, threshold: [0, 0.25, 0.5, 0.75, 1] },
  );
  for (const s of slots) observer.observe(s.element);
}

function setZoom(next: number) {
  zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
  layout();
  for (let i = 0; i < slots.length; i++) slots[i].rendered = undefined;
  observe();
}

toolbar.addEventListener("click", (e) => {
  const which = (e.target as HTMLElement).closest("button")?.dataset.zoom;
  if (which === "in") setZoom(zoom * ZOOM_STEP);
  else if (which === "out") setZoom(zoom / ZOOM_STEP);
  else if (which === "fit") setZoom(1);
});
addEventListener("resize", () => slots.length && setZoom(zoom));

/** Opens a document address; the previous document is closed. */
export async function open(url: string): Promise<void> {
  if (!pdfjs) return show(TEXT_NO_VIEWER);
  await task?.destroy();
  observer?.disconnect();
  doc = undefined;
  slots = [];
  pagesBox.replaceChildren();
  toolbar.hidden = true;
  messageBox.textContent = "";
  delete document.body.dataset.state;
  task = pdfjs.getDocument({
    url: new URL(url, location.href).href,
    isEvalSupported: false,
    enableXfa: false,
    cMapUrl: new URL("./cmaps/", location.href).href,
    cMapPacked: true,
    standardFontDataUrl: new URL("./standard_fonts/", location.href).href,
    wasmUrl: new URL("./wasm/", location.href).href,
  });
  try {
    doc = await task.promise;
    for (let i = 1; i <= doc.numPages; i++) {
      const viewport = (await doc.getPage(i)).getViewport({ scale: 1 });
      const element = document.createElement("div");
      element.className = "page";
      element.dataset.index = String(i - 1);
      pagesBox.append(element);
      slots.push({ element, width: viewport.width, height: viewport.height });
    }
    current = 1;
    zoom = 1;
    layout();
    updateCounter();
    toolbar.hidden = false;
    document.body.dataset.state = "loaded";
    observe();
  } catch (error) {
    show((error as Error)?.name === "PasswordException" ? TEXT_PASSWORD : TEXT_FAILED);
  }
}

async function start() {
  try {
    pdfjs = await import("pdfjs-dist");
    pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;
  } catch {
    show(TEXT_NO_VIEWER);
    return;
  }
  (window as unknown as { varnimothPdfViewer: { open: typeof open } }).varnimothPdfViewer = { open };
  if (parent !== window) parent.postMessage({ type: READY_MESSAGE }, location.origin);
  const file = new URLSearchParams(location.search).get("file");
  if (file) await open(file);
}

void start();
