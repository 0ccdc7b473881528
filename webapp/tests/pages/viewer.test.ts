import { describe, expect, it } from "vitest";
import { openPage, useBrowser } from "./browser";

const VIEWER = "/pdfjs-viewer/web/viewer.html?file=";

describe("PDF viewer", () => {
  const b = useBrowser();

  it("opens a document: pages fitted to the width, page counter and zoom", async () => {
    const page = await openPage(b.browser!, `${VIEWER}/fixtures/two-pages.pdf`, { browserOnly: true });
    await page.waitForSelector("body[data-state=loaded]");
    expect(await page.locator(".page-counter").innerText()).toBe("第 1 / 2 页");
    await page.locator(".page canvas").first().waitFor();
    const width = () => page.locator(".page").first().evaluate((e) => e.getBoundingClientRect().width);
    const pane = await page.locator(".pages").evaluate((e) => e.clientWidth);
    expect(Math.abs((await width()) - (pane - 24))).toBeLessThan(2);
    await page.getByRole("button", { name: "+" }).click();
    expect(await page.locator(".zoom-level").innerText()).toBe("125%");
    expect(await width()).toBeGreaterThan(pane);
    await page.getByRole("button", { name: "适合宽度" }).click();
    expect(await page.locator(".zoom-level").innerText()).toBe("100%");
    await page.locator(".page").nth(1).scrollIntoViewIfNeeded();
    await expect.poll(() => page.locator(".page-counter").innerText()).toBe("第 2 / 2 页");
  });

  it.each([
    ["a password", "/fixtures/password.pdf", "该 PDF 需要密码，无法在应用内预览"],
    ["a broken file", "/fixtures/broken.pdf", "PDF 加载失败，请稍后重试"],
    ["a missing file", "/fixtures/none.pdf", "PDF 加载失败，请稍后重试"],
  ])("a document with %s shows its text", async (_, file, text) => {
    const page = await openPage(b.browser!, VIEWER + file, { browserOnly: true });
    await page.getByText(text).waitFor();
    expect(await page.locator(".toolbar").isHidden()).toBe(true);
  });

  it("an empty file parameter waits for the page to hand it a document", async () => {
    const page = await openPage(b.browser!, VIEWER, { browserOnly: true });
    await page.waitForFunction(() => "varnimothPdfViewer" in window);
    await page.evaluate(() => (window as any).varnimothPdfViewer.open("/fixtures/two-pages.pdf"));
    await page.waitForSelector("body[data-state=loaded]");
  });
});
