import { expect, it } from "vitest";
import { installGuideAddress } from "./site";

it.each([
  ["the build's site first", "https://site.example", "https://s.example", "https://site.example/docs/install-windows/"],
  ["else the server in use", "", "http://10.0.0.5:9630/", "http://10.0.0.5:9630/docs/install-windows/"],
  ["nothing without an http(s) site", "", undefined, undefined],
  ["never the program's own scheme", "", "varnimoth://localhost/desktop", undefined],
  ["a malformed build setting falls back to the server", "not a url", "https://s.example", "https://s.example/docs/install-windows/"],
])("install guide: %s", (_, site, server, want) => {
  expect(installGuideAddress(site, server)).toBe(want);
});
