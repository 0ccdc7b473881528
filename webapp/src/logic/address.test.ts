import { describe, expect, it } from "vitest";
import {
  chooseServerAddress,
  desktopMode,
  isLocalServerAddress,
  readServerAddress,
  sameServer,
} from "./address";

describe("two addresses name the same server", () => {
  it.each([
    ["http://localhost:19630", "http://127.0.0.1:19630", true],
    ["http://[::1]:19630/x", "http://LOCALHOST:19630", true],
    ["https://a.example", "https://a.example:443/path", true],
    ["http://a.example", "https://a.example", false],
    ["http://a.example:80", "http://a.example", true],
    ["http://a.example:8080", "http://b.example:8080", false],
    ["http://localhost:19630", "http://192.168.1.5:19630", false],
    ["http://localhost:19630", "http://localhost:19631", false],
    ["not a url", "not a url", false],
    [undefined, "http://localhost:1", false],
  ])("%s and %s: %s", (a, b, same) => {
    expect(sameServer(a, b)).toBe(same);
    expect(sameServer(b, a)).toBe(same);
  });
});

describe("an address is the local server's", () => {
  it.each([
    ["http://localhost:19630", "http://localhost:19630", true],
    ["http://192.168.1.5:19630", "http://192.168.1.5:19630", true],
    ["http://127.0.0.1:19630", "http://192.168.1.5:19630", true],
    ["http://192.168.1.6:19630", "http://192.168.1.5:19630", false],
    ["http://127.0.0.1:8080", "http://192.168.1.5:19630", false],
    ["https://s.example", undefined, false],
  ])("%s with the local server at %s: %s", (address, local, expected) => {
    expect(isLocalServerAddress(address, local)).toBe(expected);
  });
});

it("the server address in use: stored, else the connector's, else a running local server's", () => {
  expect(chooseServerAddress({ stored: "https://a", connector: "https://b", runningLocal: "http://c" })).toBe("https://a");
  expect(chooseServerAddress({ connector: "https://b", runningLocal: "http://c" })).toBe("https://b");
  expect(chooseServerAddress({ runningLocal: "http://c" })).toBe("http://c");
  expect(chooseServerAddress({})).toBeUndefined();
});

describe("the /desktop mode", () => {
  const local = "http://localhost:19630";
  it.each([
    ["mode=local wins over a remote address", { search: "?mode=local", stored: "https://s.example", localPublicUrl: local }, "local"],
    ["stored local address", { search: "", stored: "http://127.0.0.1:19630", localPublicUrl: local }, "local"],
    ["stored remote address, mode=remote ignored", { search: "?mode=remote", stored: local, localPublicUrl: local }, "local"],
    ["stored remote address", { search: "", stored: "https://s.example", localPublicUrl: local }, "remote"],
    ["connector's address when none is stored", { search: "", configuredConnectorUrl: "https://s.example", localPublicUrl: local }, "remote"],
    ["connector at the local server", { search: "", configuredConnectorUrl: local, localPublicUrl: local }, "local"],
    ["no address, mode=remote", { search: "?mode=remote", localPublicUrl: local }, "remote"],
    ["no address, nothing asked", { search: "" }, "local"],
    ["no address, another mode", { search: "?mode=other" }, "local"],
    ["remote address without a local server", { search: "", stored: "https://s.example" }, "remote"],
  ] as const)("%s", (_, inputs, mode) => {
    expect(desktopMode(inputs)).toBe(mode);
  });
});

describe("an address typed on the set-up screen", () => {
  it.each([
    ["https://s.example/some/page?x=1", "https://s.example"],
    ["  http://127.0.0.1:9/ ", "http://127.0.0.1:9"],
    ["HTTP://S.EXAMPLE:8080", "http://s.example:8080"],
    ["", undefined],
    ["s.example", undefined],
    ["localhost:8080", undefined],
    ["http://", undefined],
    ["ftp://s.example", undefined],
    ["javascript:alert(1)", undefined],
    ["file:///etc/passwd", undefined],
    ["data:text/html,x", undefined],
    // A control character, a space or DEL inside: refused, not dropped or cut at.
    ["http://evil.example\u0000.trusted.example", undefined],
    ["http://trusted.exa\tmple", undefined],
    ["http://trusted.example\n.evil.example", undefined],
    ["http://trusted.example\r\n/x", undefined],
    ["http://trusted .example", undefined],
    ["http://trusted.example/a b", undefined],
    ["http://trusted.example\u007f", undefined],
    ["http://\u0001trusted.example", undefined],
    ["  http://trusted.example/\n", "http://trusted.example"],
  ])("%j: %s", (text, origin) => {
    const read = readServerAddress(text);
    expect("origin" in read ? read.origin : undefined).toBe(origin);
  });
});

describe("why a typed address is refused", () => {
  it.each([
    ["s.example", "scheme"],
    ["localhost:8080", "scheme"],
    ["ftp://s.example", "scheme"],
    ["javascript:alert(1)", "scheme"],
    ["", "scheme"],
    ["http://exa mple.com", "space"],
    ["http://s.example/a b", "space"],
    ["http://s.example\u3000/", "space"],
    ["http ://s.example", "space"],
    ["http://exa\tmple.com", "control"],
    ["http://s.exa\nmple/", "control"],
    ["http://s.exa\u0000mple", "control"],
    ["http://s.example/\u007f", "control"],
    ["https://s.example\u0085", "control"],
    ["http://", "host-missing"],
    ["https://:8443", "host-missing"],
    ["http://user@/", "host-missing"],
    ["http://?x=1", "host-missing"],
    ["http://s.example:99999", "port"],
    ["http://s.example:0", "port"],
    ["http://s.example:80a", "port"],
    ["http://[::1]:-1", "port"],
    ["http://exa<mple.com", "host"],
    ["http://[::1", "host"],
  ])("%j: %s", (text, refusal) => {
    expect(readServerAddress(text)).toEqual({ refusal });
  });

  it.each([
    ["http://s.example:", "http://s.example"],
    ["http://[::1]:19630/x", "http://[::1]:19630"],
    ["https://user:pw@s.example:8443/", "https://s.example:8443"],
    ["\t https://s.example \n", "https://s.example"],
  ])("%j is taken as %s", (text, origin) => {
    expect(readServerAddress(text)).toEqual({ origin });
  });
});
