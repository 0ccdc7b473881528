// "/desktop/connect": install the connector with a configuration code.
import { useEffect, useState } from "preact/hooks";
import { toFailure } from "../bridge";
import { localServerStatus, saveConfig } from "../commands";
import { Link, navigate } from "../ui/router";
import { Failure, Spinner } from "../ui/widgets";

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

const CONNECT_PATH = "/desktop/connect";

export function ConnectPage() {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>();
  const localOffered = useLocalServerOffered();

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy || !code.trim()) return;
    setBusy(true);
    setError(undefined);
    try {
      await saveConfig(code);
      // The user may have moved on while the connector was being installed.
      if (location.pathname === CONNECT_PATH) navigate("/desktop?mode=remote");
    } catch (err) {
      setError(toFailure(err).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="page connect">
      <h1>手动配置</h1>
      <form onSubmit={submit}>
        <label>
          <span>配置码</span>
          <textarea
            name="code"
            rows={4}
            value={code}
            onInput={(e) => setCode((e.currentTarget as HTMLTextAreaElement).value)}
          />
        </label>
        <p class="hint">在服务器的「我的 → 电脑」里打开这台电脑，复制配置码。</p>
        <button type="submit" disabled={busy || !code.trim()}>
          接入
        </button>
        {busy && <Spinner />}
      </form>
      {error && <Failure summary="接入失败。" detail={error} />}
      {localOffered && (
        <p>
          <Link href="/desktop?mode=local">在本机创建服务器</Link>
        </p>
      )}
    </section>
  );
}
