// A small history router: the pages are few and the shell serves index.html for every path.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useState } from "preact/hooks";

const NAVIGATE_EVENT = "varnimoth:navigate";

export function navigate(to: string, replace = false): void {
  if (replace) history.replaceState(null, "", to);
  else history.pushState(null, "", to);
  dispatchEvent(new Event(NAVIGATE_EVENT));
}

export interface Place {
  path: string;
  search: string;
}

const currentPlace = (): Place => ({ path: location.pathname, search: location.search });

export function usePlace(): Place {
  const [place, setPlace] = useState(currentPlace);
  useEffect(() => {
    const update = () => setPlace(currentPlace());
    addEventListener("popstate", update);
    addEventListener(NAVIGATE_EVENT, update);
    return () => {
      removeEventListener("popstate", update);
      removeEventListener(NAVIGATE_EVENT, update);
    };
  }, []);
  return place;
}

export function Link(props: { href: string; class?: string; children: ComponentChildren }) {
  const onClick = (e: JSX.TargetedMouseEvent<HTMLAnchorElement>) => {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(props.href);
  };
  return (
    <a href={props.href} class={props.class} onClick={onClick}>
      {props.children}
    </a>
  );
}
