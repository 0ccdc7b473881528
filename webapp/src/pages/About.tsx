// "/about": the client build and its update row.
import { useEffect, useState } from "preact/hooks";
import { isDesktop, toFailure } from "../bridge";
import { updateApply, updateCheck, updateDownload, updateStatus } from "../commands";
import type { UpdateStatus } from "../replies";
import { ask } from "../ui/confirm";
import { Failure, Row, Spinner } from "../ui/widgets";

declare const __BUILD_ID__: string;
export const BUILD_ID = __BUILD_ID__;

const APPLY_QUESTION = "安装会停止接入器和正在运行的任务，更新完成后自动恢复。确定安装并重启吗？";

type Step =
  | { kind: "reading" }
  | { kind: "ready"; status: UpdateStatus }
  | { kind: "checking" }
  | { kind: "available"; version: string }
  | { kind: "latest" }
  | { kind: "downloading"; version: string }
  | { kind: "installing" }
  | { kind: "failed"; summary: string; error: string; retry: () => void };

const isMac = () => /mac/i.test(navigator.platform || navigator.userAgent);

export function AboutPage() {
  return (
    <section class="page about">
      <h1>关于</h1>
      <Row name="客户端版本">{BUILD_ID}</Row>
      {isDesktop() && !isMac() && <UpdateRow />}
    </section>
  );
}

function UpdateRow() {
  const [step, setStep] = useState<Step>({ kind: "reading" });
  const fail = (summary: string, error: unknown, retry: () => void) =>
    setStep({ kind: "failed", summary, error: toFailure(error).message, retry });

  const read = () => {
    setStep({ kind: "reading" });
    updateStatus().then(
      (status) => setStep({ kind: "ready", status }),
      (e) => fail("更新源不可用，暂时不能检查更新。", e, read),
    );
  };
  useEffect(read, []);

  const check = async () => {
    setStep({ kind: "checking" });
    try {
      const version = await updateCheck();
      const status = await updateStatus();
      if (status.pendingVersion) setStep({ kind: "ready", status });
      else setStep(version ? { kind: "available", version } : { kind: "latest" });
    } catch (e) {
      fail("更新源不可用，暂时不能检查更新。", e, check);
    }
  };

  const download = async (version: string) => {
    setStep({ kind: "downloading", version });
    try {
      await updateDownload();
      setStep({ kind: "ready", status: await updateStatus() });
    } catch (e) {
      fail("下载更新失败。", e, () => void download(version));
    }
  };

  const apply = async () => {
    if (!(await ask(APPLY_QUESTION))) return;
    setStep({ kind: "installing" });
    try {
      await updateApply();
    } catch (e) {
      fail("安装更新失败。", e, read);
    }
  };

  let body;
  switch (step.kind) {
    case "reading":
      body = <span>正在读取更新信息…</span>;
      break;
    case "checking":
      body = (
        <span>
          正在检查更新… <Spinner />
        </span>
      );
      break;
    case "available":
      body = (
        <>
          <span>新版本 {step.version}。</span>
          <button onClick={() => void download(step.version)}>下载</button>
        </>
      );
      break;
    case "latest":
      body = (
        <>
          <span>已是最新版本。</span>
          <button onClick={() => void check()}>检查更新</button>
        </>
      );
      break;
    case "downloading":
      body = (
        <span>
          正在下载新版本 {step.version}… <Spinner />
        </span>
      );
      break;
    case "installing":
      body = (
        <span>
          正在安装… <Spinner />
        </span>
      );
      break;
    case "failed":
      body = (
        <Failure summary={step.summary} detail={step.error}>
          <button onClick={step.retry}>重试</button>
        </Failure>
      );
      break;
    case "ready": {
      const s = step.status;
      if (!s.supported) body = <span>当前是开发构建，不能自动更新。</span>;
      else if (!s.feedConfigured)
        body = (
          <span>
            {s.feedErrorKind === "invalid" ? "更新源地址无效，无法检查更新。" : "没有读到服务器地址，暂时无法检查更新。"}
          </span>
        );
      else if (s.pendingVersion)
        body = (
          <>
            <span>新版本 {s.pendingVersion} 已下载，重启后安装。</span>
            <button onClick={() => void apply()}>安装并重启</button>
          </>
        );
      else
        body = (
          <>
            <span>点击检查更新，确认是否有新版本。</span>
            <button onClick={() => void check()}>检查更新</button>
          </>
        );
    }
  }
  return (
    <div class="row update">
      <span class="name">客户端更新</span>
      <span class="value">{body}</span>
    </div>
  );
}
