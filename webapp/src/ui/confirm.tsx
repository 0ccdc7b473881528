// Questions asked inside the page, in its own style, instead of the engine's dialog.
import { useEffect, useRef, useState } from "preact/hooks";

interface Question {
  text: string;
  answer: (yes: boolean) => void;
}

let current: Question | undefined;
const listeners = new Set<(q: Question | undefined) => void>();

function publish() {
  for (const l of listeners) l(current);
}

/** Resolves true when the user confirms; a newer question answers an open one with no. */
export function ask(text: string): Promise<boolean> {
  current?.answer(false);
  return new Promise((resolve) => {
    const question: Question = {
      text,
      answer: (yes) => {
        if (current === question) {
          current = undefined;
          publish();
        }
        resolve(yes);
      },
    };
    current = question;
    publish();
  });
}

/** The page behind an open question: every sibling of the overlay, made inert until the question is answered. */
function makeRestInert(overlay: HTMLElement): () => void {
  const others = Array.from(overlay.parentElement?.children ?? []).filter(
    (el): el is HTMLElement => el !== overlay && el instanceof HTMLElement && !el.inert,
  );
  for (const el of others) el.inert = true;
  return () => {
    for (const el of others) el.inert = false;
  };
}

export function ConfirmHost() {
  const [question, setQuestion] = useState(current);
  const overlay = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    listeners.add(setQuestion);
    return () => void listeners.delete(setQuestion);
  }, []);
  useEffect(() => {
    if (!question || !overlay.current) return;
    const before = document.activeElement;
    const restore = makeRestInert(overlay.current);
    cancel.current?.focus();
    // Tab and Shift+Tab go round the two buttons only; nothing behind the dialog can take the focus.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        question.answer(false);
      } else if (e.key === "Tab") {
        e.preventDefault();
        const next = document.activeElement === cancel.current ? confirm.current : cancel.current;
        next?.focus();
      }
    };
    addEventListener("keydown", onKey, true);
    return () => {
      removeEventListener("keydown", onKey, true);
      restore();
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, [question]);
  if (!question) return null;
  return (
    <div ref={overlay} class="overlay" onClick={(e) => e.target === e.currentTarget && question.answer(false)}>
      <div class="dialog" role="alertdialog" aria-modal="true" aria-label={question.text}>
        <p>{question.text}</p>
        <div class="dialog-actions">
          <button ref={cancel} onClick={() => question.answer(false)}>
            取消
          </button>
          <button ref={confirm} class="primary" onClick={() => question.answer(true)}>
            确定
          </button>
        </div>
      </div>
    </div>
  );
}
