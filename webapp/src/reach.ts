// Whether the server in use answers at all: the error view's question.

export const REACH_TIMEOUT_MS = 10_000;

/** Whether the server in use answers; checked at start and whenever the address changes. */
export interface Reach {
  address: string;
  state: "checking" | "ok" | "failed";
  error?: string;
}

/**
 * Resolves once the server answers with any HTTP response; rejects with the
 * reason when it cannot be reached (refused, unresolved, timed out). An
 * opaque request, so the server's CORS rules do not matter.
 */
export async function checkServer(address: string, timeoutMs = REACH_TIMEOUT_MS): Promise<void> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    await fetch(address, { mode: "no-cors", cache: "no-store", credentials: "omit", signal: controller.signal });
  } catch (error) {
    if (controller.signal.aborted) throw new Error(`no answer within ${timeoutMs / 1000} s`);
    const cause = (error as { cause?: { message?: string } })?.cause?.message;
    throw new Error(cause ? `${String((error as Error).message ?? error)}: ${cause}` : String((error as Error)?.message ?? error));
  } finally {
    clearTimeout(timer);
  }
}
