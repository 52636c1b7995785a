// The composite-definition engine: a declared model type with inputs, its
// children (component types with fixed properties, bindings to the model's
// exports and named renderers) and a layout, mounted into a container.
import { effect, type ReadonlySignal } from '@preact/signals-core';

export interface CompositeChild {
  id: string;
  component: string;
  properties: Record<string, unknown>;
  bindings: Record<string, string>;
  renderers: Record<string, string>;
}

export interface CompositeDefinition {
  name: string;
  version: number;
  source: string;
  model: { type: string; inputs: Record<string, unknown> };
  children: CompositeChild[];
  layout: string[];
}

/** The component types a definition may name, and the elements they stand for. */
const COMPONENTS: Record<string, string> = {
  Sidebar: 'velid-sidebar',
  Button: 'velid-button',
  Choice: 'velid-choice',
  Grid: 'velid-grid',
};

export interface Mounted {
  children: Map<string, HTMLElement>;
  dispose(): void;
}

/**
 * Mounts a definition: `model` is the model's exports by name and `renderers`
 * its named renderers. Bindings follow the exports until `dispose()`.
 */
export function mountComposite(
  definition: CompositeDefinition,
  container: HTMLElement,
  model: Record<string, ReadonlySignal<unknown>>,
  renderers: Record<string, unknown>,
): Mounted {
  const children = new Map<string, HTMLElement>();
  const stops: (() => void)[] = [];
  for (const child of definition.children) {
    const tag = COMPONENTS[child.component];
    if (!tag) throw new Error(`${definition.name}: unknown component type ${child.component}`);
    const element = document.createElement(tag) as HTMLElement & Record<string, unknown>;
    element.dataset.child = child.id;
    Object.assign(element, child.properties);
    for (const [property, name] of Object.entries(child.renderers)) {
      if (!(name in renderers)) throw new Error(`${definition.name}: unknown renderer ${name}`);
      element[property] = renderers[name];
    }
    for (const [property, exported] of Object.entries(child.bindings)) {
      const source = model[exported];
      if (!source) throw new Error(`${definition.name}: the model exports no ${exported}`);
      stops.push(
        effect(() => {
          element[property] = source.value;
        }),
      );
    }
    children.set(child.id, element);
  }
  for (const id of definition.layout) {
    const element = children.get(id);
    if (element) container.append(element);
  }
  return { children, dispose: () => stops.forEach((stop) => stop()) };
}
