// Short notices at the top of the window, for failures that have no place on a page.
import { useEffect, useState } from "preact/hooks";
import { log } from "../log";

export interface Notice {
  id: number;
  text: string;
  detail?: string;
}

let nextId = 1;
let notices: Notice[] = [];
const listeners = new Set<(n: Notice[]) => void>();
const NOTICE_MS = 6000;

function publish() {
  for (const l of listeners) l(notices);
}

export function notify(text: string, detail?: string): void {
  const notice = { id: nextId++, text, detail };
  log("warn", detail ? `${text} ${detail}` : text);
  notices = [...notices, notice];
  publish();
  setTimeout(() => {
    notices = notices.filter((n) => n !== notice);
    publish();
  }, NOTICE_MS);
}

/** The notices shown now. */
export function activeNotices(): readonly Notice[] {
  return notices;
}

export function Notices() {
  const [list, setList] = useState(notices);
  useEffect(() => {
    listeners.add(setList);
    return () => void listeners.delete(setList);
  }, []);
  return (
    <div class="notices" role="status">
      {list.map((n) => (
        <div class="notice" key={n.id}>
          <span>{n.text}</span>
          {n.detail && <span class="detail">{n.detail}</span>}
        </div>
      ))}
    </div>
  );
}
