// "/desktop/connect": install the connector with a configuration code.
import { useState } from "preact/hooks";
import { toFailure } from "../bridge";
import { saveConfig } from "../commands";
import { useLocalServerOffered } from "../ui/localServerOffered";
import { Link, navigate } from "../ui/router";
import { Failure, Spinner } from "../ui/widgets";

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
