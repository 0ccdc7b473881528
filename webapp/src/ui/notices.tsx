// Short notices at the top of the window, for failures that have no place on a page.
import { useEffect, useState } from "preact/hooks";
import { log } from "../log";

export interface Notice {
  id: number;
  text: string;
  detail?: string;
  /** Stays until the user closes it. */
  sticky?: boolean;
}

let nextId = 1;
let notices: Notice[] = [];
const listeners = new Set<(n: Notice[]) => void>();
const NOTICE_MS = 6000;

function publish() {
  for (const l of listeners) l(notices);
}

function dismiss(notice: Notice) {
  notices = notices.filter((n) => n !== notice);
  publish();
}

/** A short notice that goes by itself; a sticky one, for a failure the user must see, waits to be closed. */
export function notify(text: string, detail?: string, options: { sticky?: boolean } = {}): void {
  const notice: Notice = { id: nextId++, text, detail, sticky: options.sticky };
  log("warn", detail ? `${text} ${detail}` : text);
  notices = [...notices, notice];
  publish();
  if (!notice.sticky) setTimeout(() => dismiss(notice), NOTICE_MS);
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
          {n.sticky && (
            <button class="close" onClick={() => dismiss(n)}>
              关闭
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
