// "/diagnostics": the web UI's own log and its export.
import { useState } from "preact/hooks";
import { isDesktop, toFailure } from "../bridge";
import { saveFile } from "../commands";
import { logLines } from "../log";
import { diagnosticsFileName } from "../logic/filenames";
import { Failure, Row } from "../ui/widgets";

export function DiagnosticsPage() {
  const [note, setNote] = useState<string>();
  const [error, setError] = useState<string>();
  const text = logLines().join("\n");

  const exportLog = async () => {
    setNote(undefined);
    setError(undefined);
    const name = diagnosticsFileName(new Date());
    if (!isDesktop()) {
      const a = document.createElement("a");
      a.href = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
      a.download = name;
      a.click();
      setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
      return;
    }
    try {
      const path = await saveFile(name, text);
      if (path) setNote(`已导出：${path}`);
    } catch (e) {
      setError(toFailure(e).message);
    }
  };

  return (
    <section class="page diagnostics">
      <h1>诊断</h1>
      <Row name="本机程序日志">{isDesktop() ? "不适用" : "—"}</Row>
      <div class="actions">
        <button onClick={() => void exportLog()}>导出日志</button>
        {note && <span class="note">{note}</span>}
      </div>
      {error && <Failure summary="导出失败。" detail={error} />}
      <pre class="log">{text || "（暂无日志）"}</pre>
    </section>
  );
}
