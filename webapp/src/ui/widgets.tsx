import type { ComponentChildren } from "preact";

export function Spinner(props: { label?: string }) {
  return <span class="spinner" role="progressbar" aria-label={props.label ?? "加载中"} />;
}

/** A failure: the fixed summary with the error text as detail. */
export function Failure(props: { summary: string; detail?: string; children?: ComponentChildren }) {
  return (
    <div class="failure" role="alert">
      <strong>{props.summary}</strong>
      {props.detail && <span class="detail">{props.detail}</span>}
      {props.children}
    </div>
  );
}

export function Switch(props: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label class="switch">
      <span>{props.label}</span>
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
    </label>
  );
}

export function Row(props: { name: string; children: ComponentChildren }) {
  return (
    <div class="row">
      <span class="name">{props.name}</span>
      <span class="value">{props.children}</span>
    </div>
  );
}
