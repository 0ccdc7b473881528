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

export function ConfirmHost() {
  const [question, setQuestion] = useState(current);
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    listeners.add(setQuestion);
    return () => void listeners.delete(setQuestion);
  }, []);
  useEffect(() => {
    if (!question) return;
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && question.answer(false);
    addEventListener("keydown", onKey);
    return () => removeEventListener("keydown", onKey);
  }, [question]);
  if (!question) return null;
  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && question.answer(false)}>
      <div class="dialog" role="alertdialog" aria-modal="true" aria-label={question.text}>
        <p>{question.text}</p>
        <div class="dialog-actions">
          <button ref={cancel} onClick={() => question.answer(false)}>
            取消
          </button>
          <button class="primary" onClick={() => question.answer(true)}>
            确定
          </button>
        </div>
      </div>
    </div>
  );
}
