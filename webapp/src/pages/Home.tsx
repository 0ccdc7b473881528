// Every other path: the server in use, or the set-up screen when there is none.
import { useState } from "preact/hooks";
import { isDesktop } from "../bridge";
import { parseServerAddress } from "../logic/address";
import { storeServerAddress } from "../store";
import type { ServerChoice } from "../startup";
import { Link } from "../ui/router";
import { Failure, Row, Spinner } from "../ui/widgets";
import type { Reach } from "../reach";
import { useLocalServerOffered } from "../ui/localServerOffered";

export function HomePage(props: {
  choice?: ServerChoice;
  onChoice: (c: ServerChoice) => void;
  reach?: Reach;
  onRetry: () => void;
}) {
  if (!isDesktop()) return <section class="page home"><h1>岚梭工坊</h1></section>;
  if (!props.choice) return <section class="page home"><Spinner /></section>;
  const { address, bootstrapCode } = props.choice;
  if (!address) return <SetUp onChoice={props.onChoice} />;
  if (!props.reach || props.reach.state === "checking") return <section class="page home"><Spinner /></section>;
  if (props.reach.state === "failed")
    return (
      <section class="page home">
        <h1>岚梭工坊</h1>
        <Failure summary="连不上服务器" detail={`${address}\n${props.reach.error ?? ""}`}>
          <div class="actions">
            <button onClick={props.onRetry}>重试</button>
            <Link href="/desktop" class="button">
              去本机页面
            </Link>
          </div>
        </Failure>
      </section>
    );
  return (
    <section class="page home">
      <h1>岚梭工坊</h1>
      <Row name="服务器">{address}</Row>
      {bootstrapCode && <Row name="初始设置码">{bootstrapCode}</Row>}
      <p>
        <Link href="/desktop">本机</Link>
      </p>
    </section>
  );
}

const ADDRESS_HINT_ID = "server-address-hint";

function SetUp(props: { onChoice: (c: ServerChoice) => void }) {
  const localOffered = useLocalServerOffered();
  const [asking, setAsking] = useState(false);
  const [address, setAddress] = useState("");
  const [invalid, setInvalid] = useState(false);
  // The page checks the address itself (the form has noValidate): the engine's
  // own bubble would cover the label and say less than the hint.
  const submit = (e: Event) => {
    e.preventDefault();
    const origin = parseServerAddress(address);
    if (!origin) {
      setInvalid(true);
      return;
    }
    storeServerAddress(origin);
    props.onChoice({ address: origin });
  };
  return (
    <section class="page setup">
      <h1>岚梭工坊</h1>
      <div class="choices">
        {localOffered && (
          <Link href="/desktop?mode=local" class="choice primary">
            在本机创建服务器
          </Link>
        )}
        {asking ? (
          <form class="choice" onSubmit={submit} noValidate>
            <label>
              <span>服务器地址</span>
              <input
                type="text"
                inputMode="url"
                autoComplete="url"
                spellcheck={false}
                value={address}
                autoFocus
                aria-invalid={invalid}
                aria-describedby={invalid ? ADDRESS_HINT_ID : undefined}
                onInput={(e) => (setInvalid(false), setAddress((e.currentTarget as HTMLInputElement).value))}
              />
            </label>
            {invalid && (
              <p class="hint" id={ADDRESS_HINT_ID}>
                请输入以 http:// 或 https:// 开头的地址。
              </p>
            )}
            <button type="submit" class="primary">
              连接
            </button>
          </form>
        ) : (
          <button class="choice" onClick={() => setAsking(true)}>
            连接已有服务器
          </button>
        )}
      </div>
    </section>
  );
}
