// Small DOM helpers shared by the page scripts.

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`the page lacks #${id}`);
  return el as T;
}

export function show(el: HTMLElement, on: boolean): void {
  el.hidden = !on;
}

/** The page's state for styles and tests: <body data-state="live">. */
export function setPageState(state: string): void {
  document.body.dataset.state = state;
}
