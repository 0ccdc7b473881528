// Whether the server in use answers at all: the error view's question.

export const REACH_TIMEOUT_MS = 10_000;
/** How long after a failed check the home screen asks again by itself. */
export const RECHECK_AFTER_FAILURE_MS = 15_000;

/** The one cause the page can know: its own time limit passed. */
export type UnreachableCause = "timed_out";

/** Whether the server in use answers; checked at start, whenever the address changes and again later. */
export interface Reach {
  address: string;
  state: "checking" | "ok" | "failed";
  error?: string;
  cause?: UnreachableCause;
}

/** A server that cannot be reached, with the cause when one is known. */
export class Unreachable extends Error {
  readonly why: UnreachableCause | undefined;
  constructor(message: string, why?: UnreachableCause) {
    super(message);
    this.name = "Unreachable";
    this.why = why;
  }
}

/**
 * Resolves once the server answers with any HTTP response; rejects with an
 * Unreachable when it cannot be reached. An opaque request, so the server's
 * CORS rules do not matter. The engine tells a page nothing else of why a
 * request failed, so the failure keeps the engine's own text.
 */
export async function checkServer(address: string, timeoutMs = REACH_TIMEOUT_MS): Promise<void> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  let text: string;
  try {
    await fetch(address, { mode: "no-cors", cache: "no-store", credentials: "omit", signal: controller.signal });
    return;
  } catch (error) {
    if (controller.signal.aborted) throw new Unreachable(`no answer within ${timeoutMs / 1000} s`, "timed_out");
    const cause = (error as { cause?: { message?: string } })?.cause?.message;
    text = cause ? `${String((error as Error).message ?? error)}: ${cause}` : String((error as Error)?.message ?? error);
  } finally {
    clearTimeout(timer);
  }
  throw new Unreachable(text);
}
