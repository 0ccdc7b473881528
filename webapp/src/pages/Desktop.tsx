// "/desktop": this computer's connector, local server and background settings.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { CommandFailure, toFailure } from "../bridge";
import * as cmd from "../commands";
import { openInApp } from "../helpers/links";
import { desktopMode, displayHost, sameServer } from "../logic/address";
import { cardState, connectorActive, connectorCard } from "../logic/connector";
import { type LocalAction, type LocalFailure, localServerView, searchStateLabel, sharingHint } from "../logic/localServer";
import type { ConnectorStatus, DesktopSettings, LocalServerStatus, SharingStatus } from "../replies";
import { storedServerAddress, storeServerAddress } from "../store";
import { installGuideAddress } from "../site";
import { ask } from "../ui/confirm";
import { Link, navigate } from "../ui/router";
import { Failure, Row, Spinner, Switch } from "../ui/widgets";
import { log } from "../log";

export const STATUS_POLL_MS = 4000;
export const LOCAL_POLL_MS = 15000;
const NO_GUIDE_SITE = "没有读到服务器地址，暂时无法打开安装指引。";
const STARTUP_FAILURE = "启动接入器失败。";

interface Loaded<T> {
  value?: T;
  error?: string;
}

interface ActionFailure {
  summary: string;
  detail: string;
}

const message = (error: unknown) => toFailure(error).message;

export function DesktopPage(props: { search: string }) {
  const [status, setStatus] = useState<Loaded<ConnectorStatus>>({});
  const [local, setLocal] = useState<Loaded<LocalServerStatus>>({});
  const [settings, setSettings] = useState<DesktopSettings>();
  const [sharing, setSharing] = useState<SharingStatus>();
  const [busy, setBusy] = useState<string>();
  const busyRef = useRef<string>();
  const [localBusy, setLocalBusy] = useState<LocalAction>();
  const [localFailure, setLocalFailure] = useState<LocalFailure>();
  const [failure, setFailure] = useState<ActionFailure>();
  const [refreshNote, setRefreshNote] = useState<string>();
  const [stored, setStored] = useState(storedServerAddress);

  const loadStatus = useCallback(
    () =>
      cmd.status().then(
        (value) => (setStatus({ value }), true),
        (error) => (setStatus((s) => ({ value: s.value, error: message(error) })), false),
      ),
    [],
  );
  const loadLocal = useCallback(
    () =>
      cmd.localServerStatus().then(
        (value) => (setLocal({ value }), true),
        (error) => (setLocal((s) => ({ value: s.value, error: message(error) })), false),
      ),
    [],
  );
  const loadSettings = useCallback(
    () => cmd.desktopSettings().then(setSettings, (e) => log("warn", `desktop_settings: ${message(e)}`)),
    [],
  );
  const loadSharing = useCallback(
    () => cmd.sharingStatus().then(setSharing, (e) => log("warn", `local_server_sharing_status: ${message(e)}`)),
    [],
  );
  const loadAll = useCallback(async () => {
    const [s, l] = await Promise.all([loadStatus(), loadLocal(), loadSettings(), loadSharing()]);
    return s && l;
  }, [loadStatus, loadLocal, loadSettings, loadSharing]);

  useEffect(() => {
    void loadAll();
  }, [loadAll]);

  // Polls skip a turn while the page is hidden or an action runs.
  useEffect(() => {
    const idle = () => document.visibilityState !== "hidden" && !busyRef.current;
    const statusTimer = setInterval(() => idle() && void loadStatus(), STATUS_POLL_MS);
    const localTimer = setInterval(() => idle() && void loadLocal(), LOCAL_POLL_MS);
    return () => {
      clearInterval(statusTimer);
      clearInterval(localTimer);
    };
  }, [loadStatus, loadLocal]);

  /** Runs one action at a time; a failure shows its summary with the error; every action ends by asking for status. */
  const act = async (name: string, summary: string, body: () => Promise<unknown>) => {
    if (busyRef.current) return;
    busyRef.current = name;
    setBusy(name);
    setFailure(undefined);
    setRefreshNote(undefined);
    try {
      await body();
    } catch (error) {
      log("error", `${name}: ${message(error)}`);
      setFailure({ summary, detail: message(error) });
    } finally {
      busyRef.current = undefined;
      setBusy(undefined);
      await loadStatus();
    }
  };

  const refresh = () =>
    act("refresh", "刷新失败，请重试。", async () => {
      setRefreshNote((await loadAll()) ? "已刷新" : "刷新失败，请重试。");
    });

  // The local server's install and start show their own failed state with a retry.
  const runLocal = (action: LocalAction) =>
    act(action, action === "install" ? "安装失败" : "启动失败", async () => {
      setLocalBusy(action);
      setLocalFailure(undefined);
      try {
        const reply = await (action === "install" ? cmd.localServerInstall() : cmd.localServerStart());
        setLocal({ value: reply });
        void loadSharing();
        if (!storedServerAddress() && reply.publicUrl) {
          storeServerAddress(reply.publicUrl);
          setStored(reply.publicUrl);
        }
      } catch (error) {
        const f = toFailure(error);
        setLocalFailure({ action, message: f.message, code: f.code });
      } finally {
        setLocalBusy(undefined);
      }
    });

  const stopLocal = () =>
    act("stop-local", "停止失败。", async () => {
      if (status.value?.configured) await cmd.stopDaemon();
      setLocal({ value: await cmd.localServerStop() });
    });

  const setShared = (on: boolean) =>
    act("sharing", "共享设置失败。", async () => {
      setSharing(await (on ? cmd.sharingEnable() : cmd.sharingDisable()));
    });

  const startConnector = () => act("start", STARTUP_FAILURE, cmd.startDaemon);
  const stopConnector = () => act("stop", "停止接入器失败。", cmd.stopDaemon);
  // Binding a platform computer needs the platform's account interface; restarting the connector re-registers it.
  const reconnect = () => act("reconnect", "重新接入失败。", cmd.restartDaemon);

  // Either switch reads the settings again, whatever the save did.
  const saveSetting = (name: string, save: (on: boolean) => Promise<unknown>) => (on: boolean) =>
    act(name, "保存设置失败。", () => save(on).finally(loadSettings));
  const setKeepAwake = saveSetting("keep-awake", cmd.setKeepAwake);
  const setRunAsAdmin = saveSetting("run-as-admin", cmd.setRunAsAdmin);

  const leave = async () => {
    if (busyRef.current || !(await ask("确定离开当前服务器吗？"))) return;
    void act("leave", "离开失败。", async () => {
      const l = local.value;
      if (l?.installed && l.running) {
        try {
          setLocal({ value: await cmd.localServerStop() });
        } catch (error) {
          throw new CommandFailure(`停止本机服务端失败：${message(error)}`);
        }
      }
      if (status.value?.configured) {
        try {
          await cmd.uninstallDaemon();
        } catch (error) {
          throw new CommandFailure(`卸载接入器失败：${message(error)}`);
        }
      }
      storeServerAddress(undefined);
      setStored(undefined);
      // Back to the set-up screen, where another address can be entered.
      if (location.pathname === "/desktop") navigate("/");
    });
  };

  const s = status.value;
  const l = local.value;
  if (!s || !l) {
    const retry = () => void loadAll();
    return (
      <section class="page desktop">
        <h1>本机</h1>
        {!s && status.error ? (
          <Failure summary="读取本机状态失败" detail={status.error}>
            <button onClick={retry}>重试</button>
          </Failure>
        ) : !l && local.error ? (
          <Failure summary="读取本机服务状态失败" detail={local.error}>
            <button onClick={retry}>重试</button>
          </Failure>
        ) : (
          <Spinner />
        )}
      </section>
    );
  }

  const mode = desktopMode({
    search: props.search,
    stored,
    configuredConnectorUrl: s.configured ? s.serverUrl : undefined,
    localPublicUrl: l.publicUrl,
  });
  const otherServer = !!(s.configured && stored && s.serverUrl && !sameServer(s.serverUrl, stored));
  const card = connectorCard({
    status: s,
    otherServer,
    otherServerHost: otherServer && s.serverUrl ? displayHost(s.serverUrl) : undefined,
    starting: busy === "start",
  });
  const showBackground =
    !!settings?.supported && (mode === "local" ? l.running : s.configured && !otherServer && connectorActive(card));
  // A stored address alone is enough: a wrong one must not keep the user from the set-up screen.
  const showLeave = !!stored || (mode === "local" ? l.installed : s.configured);
  // The user's own start failing says the same as the start-up's failure, and later.
  const startupFailure = s.startupError && failure?.summary !== STARTUP_FAILURE ? s.startupError : undefined;
  const state = cardState(card);

  return (
    <section class="page desktop" data-mode={mode}>
      <header class="page-head">
        <h1>本机</h1>
        <button class="refresh" onClick={refresh} disabled={!!busy}>
          刷新
        </button>
        {refreshNote && <span class="refresh-note">{refreshNote}</span>}
      </header>

      {failure && <Failure summary={failure.summary} detail={failure.detail} />}
      {startupFailure && <Failure summary={STARTUP_FAILURE} detail={startupFailure} />}

      {mode === "local" ? (
        <LocalSection
          status={s}
          local={l}
          sharing={sharing}
          busy={!!busy}
          localBusy={localBusy}
          localFailure={localFailure}
          onInstall={() => runLocal("install")}
          onStart={() => runLocal("start")}
          onStop={stopLocal}
          onShare={setShared}
          onReconnect={reconnect}
          guide={installGuideAddress(undefined, stored)}
        />
      ) : (
        <section class="card connector">
          <h2>接入器</h2>
          {s.configured ? (
            <>
              <div class="state">
                {state.label && <span class="label">{state.label}</span>}
                <span class="title">{state.title}</span>
                {card.button === "start" && (
                  <button onClick={startConnector} disabled={!!busy}>
                    启动
                  </button>
                )}
                {card.button === "stop" && (
                  <button onClick={stopConnector} disabled={!!busy}>
                    停止
                  </button>
                )}
                {card.button === "spinner" && <Spinner />}
              </div>
              <Row name="电脑">{s.computerId ?? "—"}</Row>
              <Row name="服务器">{s.serverUrl ?? "—"}</Row>
              <Row name="版本">{s.daemonBuildId ?? "—"}</Row>
            </>
          ) : (
            <div class="state">
              <span class="title">这台电脑还没有接入</span>
              <button onClick={() => navigate("/desktop/connect")}>手动配置</button>
            </div>
          )}
        </section>
      )}

      {showBackground && settings && (
        <section class="card background">
          <h2>后台运行</h2>
          <Switch label="保持系统唤醒" checked={settings.keepAwake} disabled={!!busy} onChange={setKeepAwake} />
          <Switch
            label="以管理员权限运行"
            checked={settings.runAsAdmin}
            disabled={!!busy || !settings.canRunAsAdmin}
            onChange={setRunAsAdmin}
          />
          {!settings.canRunAsAdmin && <p class="hint">需要管理员账号才能开启。</p>}
        </section>
      )}

      <section class="card other">
        <h2>其他</h2>
        <Link href="/diagnostics">诊断日志</Link>
        {showLeave && (
          <button class="danger" onClick={leave} disabled={!!busy}>
            离开当前服务器
          </button>
        )}
      </section>
    </section>
  );
}

function LocalSection(p: {
  status: ConnectorStatus;
  local: LocalServerStatus;
  sharing?: SharingStatus;
  busy: boolean;
  localBusy?: LocalAction;
  localFailure?: LocalFailure;
  onInstall: () => void;
  onStart: () => void;
  onStop: () => void;
  onShare: (on: boolean) => void;
  onReconnect: () => void;
  /** The install guide's address; absent when no http(s) site is known. */
  guide?: string;
}) {
  const l = p.local;
  const view = localServerView(l, p.localBusy, p.localFailure);
  const retry = p.localFailure?.action === "install" ? p.onInstall : p.onStart;
  const connected = p.status.registerState === "registered" && p.status.health;
  const sharingReady = !!p.sharing?.enabled && p.sharing.state === "ready";
  const hint = p.sharing ? sharingHint(p.sharing.enabled, p.sharing.state) : undefined;
  const lanUrl = sharingReady ? p.sharing?.lanUrl : undefined;
  const publicUrl = l.localOnly ? undefined : l.publicUrl;
  const noGuide = view.buttons.includes("guide") && !p.guide;
  useEffect(() => {
    if (noGuide) log("warn", "install guide: neither the build nor a stored server address names an http(s) site");
  }, [noGuide]);
  return (
    <>
      <section class="card local">
        <h2>本机服务</h2>
        <div class="state">
          <span class="label">{view.label}</span>
          {view.buttons.map((b) => {
            switch (b) {
              case "stop":
                return <button key={b} onClick={p.onStop} disabled={p.busy}>停止服务</button>;
              case "start":
                return <button key={b} onClick={p.onStart} disabled={p.busy}>启动服务</button>;
              case "install":
                return <button key={b} onClick={p.onInstall} disabled={p.busy}>安装并启动</button>;
              case "retry":
                return <button key={b} onClick={retry} disabled={p.busy}>重试</button>;
              case "guide":
                return (
                  <button key={b} disabled={!p.guide} onClick={() => p.guide && void openInApp(p.guide)}>
                    查看安装指引
                  </button>
                );
              case "spinner":
                return <Spinner key={b} />;
            }
          })}
        </div>
        {noGuide && <p class="hint">{NO_GUIDE_SITE}</p>}
        {view.notes.map((n) => (
          <p class="hint" key={n}>
            {n}
          </p>
        ))}
        {l.running && !p.localBusy && (
          <>
            <Row name="数据库">正常</Row>
            <Row name="搜索">{searchStateLabel(l.searchState)}</Row>
            <Row name="接入状态">
              {connected ? (
                "已接入"
              ) : (
                <>
                  未接入
                  <button onClick={p.onReconnect} disabled={p.busy}>
                    重新接入
                  </button>
                </>
              )}
            </Row>
            <Row name="版本">{l.serverBuildId ?? "—"}</Row>
            {l.bootstrapCode && <Row name="初始设置码">{l.bootstrapCode}</Row>}
          </>
        )}
      </section>
      {l.installed && (
        <section class="card address">
          <h2>访问地址</h2>
          {p.sharing?.visible && (
            <Switch label="允许其他设备访问" checked={p.sharing.enabled} disabled={p.busy} onChange={p.onShare} />
          )}
          {hint && <p class="hint">{hint}</p>}
          {publicUrl && <Row name="公开地址">{publicUrl}</Row>}
          {lanUrl && <Row name="局域网地址">{lanUrl}</Row>}
          {!publicUrl && !lanUrl && <p>仅本机可用</p>}
        </section>
      )}
    </>
  );
}
