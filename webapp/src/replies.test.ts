import { describe, expect, it } from "vitest";
import {
  readConnectorStatus,
  readDesktopSettings,
  readLocalServerStatus,
  readSavedPath,
  readSharingStatus,
  readStatusOutput,
  readUpdateStatus,
} from "./replies";

describe("status reply", () => {
  it("reads every field of a full reply", () => {
    expect(
      readConnectorStatus({
        configured: true,
        server_url: "https://s.example",
        computer_id: 42,
        output: '{"buildId":"b","health":true,"instanceId":"i","taskState":"Running"}',
        register_state: "registered",
        startup_error: null,
        elevated: false,
        daemon_build_id: "20261129165533-08a4b0a62c11",
      }),
    ).toEqual({
      configured: true,
      serverUrl: "https://s.example",
      computerId: 42,
      registerState: "registered",
      daemonBuildId: "20261129165533-08a4b0a62c11",
      startupError: undefined,
      health: true,
      taskState: "Running",
    });
  });

  it.each([
    ["not JSON", "health=true"],
    ["a JSON array", "[true]"],
    ["a JSON string", '"ok"'],
    ["health as text", '{"health":"true","taskState":"Running"}'],
    ["missing", undefined],
    ["an object instead of text", { health: true }],
  ])("an output that is %s counts as health false", (_, output) => {
    expect(readStatusOutput(output).health).toBe(false);
  });

  it.each([null, undefined, "text", 7, [], { configured: "yes", computer_id: -1, server_url: 5, register_state: 1 }])(
    "a malformed reply %j counts as nothing known",
    (reply) => {
      expect(readConnectorStatus(reply)).toEqual({
        configured: false,
        computerId: undefined,
        serverUrl: undefined,
        registerState: undefined,
        daemonBuildId: undefined,
        startupError: undefined,
        health: false,
        taskState: undefined,
      });
    },
  );
});

describe("other replies", () => {
  it("local server: nested wsl.available, absent texts, wrong types", () => {
    expect(readLocalServerStatus({ installed: true, running: 1, wsl: { available: false }, publicUrl: "" })).toMatchObject({
      installed: true,
      running: false,
      wslAvailable: false,
      publicUrl: undefined,
      guidance: "",
    });
    expect(readLocalServerStatus({ wsl: null }).wslAvailable).toBeUndefined();
    expect(readLocalServerStatus({ wsl: { available: "no" } }).wslAvailable).toBeUndefined();
  });

  it("sharing, settings and update replies default to false and absent", () => {
    expect(readSharingStatus({ visible: true, state: 3, lanUrl: null })).toEqual({
      visible: true,
      enabled: false,
      state: undefined,
      lanUrl: undefined,
    });
    expect(readDesktopSettings("x")).toEqual({ supported: false, keepAwake: false, runAsAdmin: false, canRunAsAdmin: false });
    expect(readUpdateStatus({ supported: true, feedConfigured: false, feedErrorKind: "invalid", pendingVersion: null }))
      .toEqual({ supported: true, feedConfigured: false, feedErrorKind: "invalid", pendingVersion: undefined });
  });

  it.each([
    [null, undefined],
    ["", undefined],
    ["C:\\Users\\me\\a.txt", "C:\\Users\\me\\a.txt"],
  ])("saved path %j means %j", (reply, path) => {
    expect(readSavedPath(reply)).toBe(path);
  });

});
