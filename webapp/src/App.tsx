import { useEffect, useState } from "preact/hooks";
import { isDesktop } from "./bridge";
import { AboutPage } from "./pages/About";
import { ConnectPage } from "./pages/Connect";
import { DesktopPage } from "./pages/Desktop";
import { DiagnosticsPage } from "./pages/Diagnostics";
import { HomePage } from "./pages/Home";
import { DESKTOP_ONLY } from "./bridge";
import { desktopStartup, type ServerChoice } from "./startup";
import { Notices } from "./ui/notices";
import { Link, navigate, usePlace } from "./ui/router";
import { log } from "./log";

function DesktopOnly() {
  return (
    <section class="page">
      <p>{DESKTOP_ONLY}</p>
    </section>
  );
}

export function App() {
  const place = usePlace();
  const desktop = isDesktop();
  const [choice, setChoice] = useState<ServerChoice>();

  useEffect(() => {
    if (!desktop) return;
    desktopStartup().then(setChoice, (e) => {
      log("error", `start-up: ${String(e?.message ?? e)}`);
      setChoice({});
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
      page = <HomePage choice={choice} onChoice={setChoice} />;
  }

  const here = (prefix: string) => (place.path === prefix || place.path.startsWith(prefix + "/") ? "active" : undefined);
  return (
    <div class="shell">
      <nav class="side">
        <Link href="/" class={place.path === "/" ? "active" : undefined}>任务</Link>
        <Link href="/me" class={here("/me")}>我的</Link>
        {desktop && (
          <Link href="/desktop" class={`bottom ${here("/desktop") ?? ""}`}>
            本机
          </Link>
        )}
      </nav>
      <main>{page}</main>
      <Notices />
    </div>
  );
}
