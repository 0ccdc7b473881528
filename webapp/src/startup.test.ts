import { expect, it } from "vitest";
import { readConnectorStatus, readLocalServerStatus } from "./replies";
import { chooseServer } from "./startup";

const local = (running: boolean) =>
  readLocalServerStatus({ installed: true, running, publicUrl: "http://localhost:19630", bootstrapCode: "BOOT" });
const connector = (server_url?: string) => readConnectorStatus({ configured: !!server_url, server_url });

it.each([
  ["stored remote address stops a running local server", "https://s.example", connector(), local(true),
    { address: "https://s.example", bootstrapCode: undefined, stopLocal: true }],
  ["a stopped local server is left alone", "https://s.example", connector(), local(false),
    { address: "https://s.example", bootstrapCode: undefined, stopLocal: false }],
  ["the local server's address offers its bootstrap code", "http://127.0.0.1:19630", connector(), local(true),
    { address: "http://127.0.0.1:19630", bootstrapCode: "BOOT", stopLocal: false }],
  ["the connector's address when none is stored", undefined, connector("https://c.example"), local(true),
    { address: "https://c.example", bootstrapCode: undefined, stopLocal: true }],
  ["a running local server's address last", undefined, undefined, local(true),
    { address: "http://localhost:19630", bootstrapCode: "BOOT", stopLocal: false }],
  ["no address at all", undefined, undefined, local(false), { address: undefined, bootstrapCode: undefined, stopLocal: false }],
] as const)("%s", (_, stored, c, l, expected) => {
  expect(chooseServer(stored, c, l)).toEqual(expected);
});
