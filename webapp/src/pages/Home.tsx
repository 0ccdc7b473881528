// Every other path: the server in use, or the set-up screen when there is none.
import { useEffect, useRef, useState } from "preact/hooks";
import { isDesktop } from "../bridge";
import { type AddressRefusal, readServerAddress } from "../logic/address";
import { storeServerAddress } from "../store";
import type { ServerChoice } from "../startup";
import { Link } from "../ui/router";
import { Failure, Row, Spinner } from "../ui/widgets";
import type { Reach, UnreachableCause } from "../reach";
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
        <Failure summary="连不上服务器" detail={unreachableDetail(address, props.reach)}>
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

/** Why a server cannot be reached, in the words of the link window's error page. */
const CAUSE_TEXTS: Record<UnreachableCause, string> = {
  timed_out: "连接超时，服务器没有回应",
};

function unreachableDetail(address: string, reach: Reach): string {
  const lines = [address];
  if (reach.cause) lines.push(`原因：${CAUSE_TEXTS[reach.cause]}`);
  if (reach.error) lines.push(reach.error);
  return lines.join("\n");
}

const ADDRESS_HINT_ID = "server-address-hint";

/** What the hint says of a refused address. */
const REFUSAL_TEXTS: Record<AddressRefusal, string> = {
  scheme: "请输入以 http:// 或 https:// 开头的地址。",
  space: "地址中不能有空格。",
  control: "地址中不能有制表符、换行等控制字符。",
  "host-missing": "请在 http:// 或 https:// 后填写服务器的域名或 IP 地址。",
  port: "端口须是 1 到 65535 之间的数字。",
  host: "服务器的域名或 IP 地址无效。",
};

function SetUp(props: { onChoice: (c: ServerChoice) => void }) {
  const localOffered = useLocalServerOffered();
  const [asking, setAsking] = useState(false);
  const [address, setAddress] = useState("");
  const [refusal, setRefusal] = useState<AddressRefusal>();
  const field = useRef<HTMLInputElement>(null);
  // The engine honours autofocus once per document: the form that comes
  // back after leaving a server would leave typing nowhere.
  useEffect(() => {
    if (asking) field.current?.focus();
  }, [asking]);
  // The page checks the address itself (the form has noValidate): the engine's
  // own bubble would cover the label and say less than the hint.
  const submit = (e: Event) => {
    e.preventDefault();
    const read = readServerAddress(address);
    if ("refusal" in read) {
      setRefusal(read.refusal);
      return;
    }
    storeServerAddress(read.origin);
    props.onChoice({ address: read.origin });
  };
  const invalid = refusal !== undefined;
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
                ref={field}
                aria-invalid={invalid}
                aria-describedby={invalid ? ADDRESS_HINT_ID : undefined}
                onInput={(e) => (setRefusal(undefined), setAddress((e.currentTarget as HTMLInputElement).value))}
              />
            </label>
            {refusal && (
              <p class="hint" id={ADDRESS_HINT_ID}>
                {REFUSAL_TEXTS[refusal]}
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
