import { start } from "./worker.mjs";
start(document.getElementById("root"));
