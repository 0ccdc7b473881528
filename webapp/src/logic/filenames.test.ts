import { describe, expect, it } from "vitest";
import { captureFileName, diagnosticsFileName, downloadAddress, fileNameFromAddress } from "./filenames";

describe("file names", () => {
  it("diagnostics: ISO time with ':' and '.' replaced", () => {
    expect(diagnosticsFileName(new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 67)))).toBe(
      "varnimoth-diagnostics-2026-01-02T03-04-05-067Z.txt",
    );
  });

  it("capture: local date and time as fourteen digits", () => {
    expect(captureFileName(new Date(2026, 11, 3, 9, 8, 7))).toBe("图片标注-20261203090807.jpg");
    expect(captureFileName(new Date(2026, 0, 31, 23, 59, 59))).toBe("图片标注-20260131235959.jpg");
  });

  it.each([
    ["https://s.example/files/a%20b.pdf", "https://s.example/files/a%20b.pdf?download=1", "a b.pdf"],
    ["https://s.example/f/x.zip?token=1#top", "https://s.example/f/x.zip?token=1&download=1#top", "x.zip"],
    ["https://s.example/f/x.zip?download=0", "https://s.example/f/x.zip?download=1", "x.zip"],
    ["https://s.example/", "https://s.example/?download=1", "download"],
    ["https://s.example/dir/%E6%8A%A5%E5%91%8A.docx", "https://s.example/dir/%E6%8A%A5%E5%91%8A.docx?download=1", "报告.docx"],
  ])("download of %s", (url, address, name) => {
    expect(downloadAddress(url)).toBe(address);
    expect(fileNameFromAddress(url)).toBe(name);
  });
});
