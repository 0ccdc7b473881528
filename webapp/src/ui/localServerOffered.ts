// Whether this shell offers a local server: shared by the connect screens.
import { useEffect, useState } from "preact/hooks";
import { toFailure } from "../bridge";
import { localServerStatus } from "../commands";

/** The shell has the local-server commands unless asking for their status names the command as not found. */
export function useLocalServerOffered(): boolean {
  const [offered, setOffered] = useState(false);
  useEffect(() => {
    localServerStatus().then(
      () => setOffered(true),
      (error) => {
        const text = toFailure(error).message;
        setOffered(!(text.includes("local_server_status") && /not found/i.test(text)));
      },
    );
  }, []);
  return offered;
}
