import { render } from "preact";
import { App } from "./App";
import { isDesktop } from "./bridge";
import { installErrorLog, log } from "./log";
import "./style.css";

installErrorLog();
log("info", `web UI started at ${location.pathname}${isDesktop() ? " in the desktop program" : ""}`);
render(<App />, document.getElementById("root")!);
