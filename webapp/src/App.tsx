import { useEffect, useState } from "preact/hooks";
import { isDesktop, listen, windowLabel } from "./bridge";
import { AboutPage } from "./pages/About";
import { ConnectPage } from "./pages/Connect";
import { DesktopPage } from "./pages/Desktop";
import { DiagnosticsPage } from "./pages/Diagnostics";
import { HomePage } from "./pages/Home";
import { DESKTOP_ONLY, toFailure } from "./bridge";
import { desktopStartup, type ServerChoice } from "./startup";
import { checkServer, type Reach, RECHECK_AFTER_FAILURE_MS, Unreachable } from "./reach";
import { SERVER_ADDRESS_EVENT, storedServerAddress } from "./store";
import { ConfirmHost } from "./ui/confirm";
import { notify, Notices } from "./ui/notices";
import { Link, navigate, usePlace } from "./ui/router";
import { log } from "./log";

function DesktopOnly() {
  return (
    <section class="page">
      <p>{DESKTOP_ONLY}</p>
    </section>
  );
}

/** Sent by the shell when the tray's quit failed; payload `{ message }`. */
export const QUIT_FAILED_EVENT = "quit-failed";

const ME_PATHS = new Set(["/me", "/about", "/version", "/diagnostics"]);

/** The side navigation's entry for a path: "本机" pages, "我的" and its items, else the platform's pages. */
function section(path: string): "desktop" | "me" | "tasks" {
  if (path === "/desktop" || path.startsWith("/desktop/")) return "desktop";
  return ME_PATHS.has(path) ? "me" : "tasks";
}

export function App() {
  const place = usePlace();
  const desktop = isDesktop();
  const [choice, setChoice] = useState<ServerChoice>();
  const [reach, setReach] = useState<Reach>();
  const [attempt, setAttempt] = useState(0);

  // A page that stores another address (connect, leave, a new local server) changes the server in use.
  useEffect(() => {
    if (!desktop) return;
    const changed = () => {
      const address = storedServerAddress();
      setChoice((c) => ({ address, bootstrapCode: c?.address === address ? c?.bootstrapCode : undefined }));
    };
    addEventListener(SERVER_ADDRESS_EVENT, changed);
    return () => removeEventListener(SERVER_ADDRESS_EVENT, changed);
  }, [desktop]);

  const address = choice?.address;
  useEffect(() => {
    if (!address) return setReach(undefined);
    let current = true;
    let running = false;
    let last: Reach["state"] | undefined;
    let again: ReturnType<typeof setTimeout> | undefined;
    // The first check shows the spinner; later ones keep the view until the answer changes it.
    const check = (quiet: boolean) => {
      if (running || !current) return;
      running = true;
      clearTimeout(again);
      if (!quiet) setReach({ address, state: "checking" });
      checkServer(address).then(
        () => {
          if (last === "failed") log("info", `server ${address} answers again`);
          last = "ok";
          if (current) setReach({ address, state: "ok" });
        },
        (e) => {
          const failure = e instanceof Unreachable ? e : new Unreachable(toFailure(e).message);
          if (last !== "failed") log("warn", `server ${address} cannot be reached: ${failure.message}`);
          last = "failed";
          if (!current) return;
          setReach({ address, state: "failed", error: failure.message, cause: failure.why });
          // A server that went away is asked again after a while, so its return shows by itself.
          again = setTimeout(recheck, RECHECK_AFTER_FAILURE_MS);
        },
      ).finally(() => (running = false));
    };
    // A window shown or focused again may face a server that went or came back meanwhile;
    // a hidden one waits to be shown.
    const recheck = () => {
      if (document.visibilityState === "visible") check(true);
    };
    check(false);
    addEventListener("focus", recheck);
    document.addEventListener("visibilitychange", recheck);
    return () => {
      current = false;
      clearTimeout(again);
      removeEventListener("focus", recheck);
      document.removeEventListener("visibilitychange", recheck);
    };
  }, [address, attempt]);

  useEffect(() => {
    if (!desktop) return;
    desktopStartup().then(setChoice, (e) => {
      log("error", `start-up: ${String(e?.message ?? e)}`);
      setChoice({});
    });
  }, [desktop]);

  // The tray's "停止服务并退出" that failed brings this window up; the reason stays until closed.
  useEffect(() => {
    if (!desktop || windowLabel() !== "main") return;
    return listen(QUIT_FAILED_EVENT, (payload) => {
      const text = (payload as { message?: unknown } | null)?.message;
      notify("停止服务并退出失败。", typeof text === "string" ? text : undefined, { sticky: true });
    });
  }, [desktop]);

  useEffect(() => {
    if (place.path === "/version") navigate("/about", true);
  }, [place.path]);

  let page;
  switch (place.path) {
    case "/desktop":
      page = desktop ? <DesktopPage key={place.search} search={place.search} /> : <DesktopOnly />;
      break;
    case "/desktop/connect":
      page = desktop ? <ConnectPage /> : <DesktopOnly />;
      break;
    case "/about":
    case "/version":
      page = <AboutPage />;
      break;
    case "/diagnostics":
      page = <DiagnosticsPage />;
      break;
    case "/me":
      page = (
        <section class="page me">
          <h1>我的</h1>
          <ul class="menu">
            <li><Link href="/about">关于</Link></li>
            <li><Link href="/diagnostics">诊断</Link></li>
          </ul>
        </section>
      );
      break;
    default:
      page = (
        <HomePage
          choice={choice}
          onChoice={setChoice}
          reach={reach?.address === address ? reach : undefined}
          onRetry={() => setAttempt((n) => n + 1)}
        />
      );
  }

  const here = section(place.path);
  const active = (s: typeof here) => (here === s ? "active" : undefined);
  return (
    <div class="shell">
      <nav class="side">
        <Link href="/" class={active("tasks")}>任务</Link>
        <Link href="/me" class={active("me")}>我的</Link>
        {desktop && (
          <Link href="/desktop" class={`bottom ${active("desktop") ?? ""}`}>
            本机
          </Link>
        )}
      </nav>
      <main>{page}</main>
      <Notices />
      <ConfirmHost />
    </div>
  );
}
