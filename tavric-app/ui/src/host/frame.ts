// The host window's frame: appearance, the rail, the device label and the
// content region that shows the current page.
import { computed, effect } from '@preact/signals-core';
import { html, render, type TemplateResult } from 'lit-html';
import { spriteIcon } from '../velid/base.js';
import { mountComposite, type CompositeDefinition } from '../velid/composite.js';
import type { VelidButton } from '../velid/controls.js';
import type { SidebarItem } from '../velid/controls.js';
import { APPEARANCE_KEY, appearanceLabels, helpAvailable, PAGES, parseAppearance, railItems, type Appearance, type PageId } from './logic.js';
import { activityPage, helpPage, overviewPage } from './pages.js';
import { compact, currentPage, navigate, refreshError, snapshot } from './state.js';

/** The pages that other modules draw (Access and Settings). */
export const extraPages: Partial<Record<PageId, () => TemplateResult>> = {};

function readAppearance(): Appearance {
  try {
    return parseAppearance(localStorage.getItem(APPEARANCE_KEY));
  } catch {
    return parseAppearance(null);
  }
}

function applyAppearance(a: Appearance): void {
  const root = document.documentElement;
  if (a.identity === 'harbour') root.dataset.identity = 'harbour';
  else delete root.dataset.identity;
  root.dataset.scheme = a.scheme;
  const labels = appearanceLabels(a);
  const theme = document.getElementById('theme') as VelidButton;
  const lamp = document.getElementById('lamp') as VelidButton;
  Object.assign(theme, { label: labels.theme, icon: 'theme', labelled: false, size: 'sm' });
  Object.assign(lamp, { label: labels.lamp, icon: 'lamp', labelled: false, size: 'sm' });
}

export function wireAppearance(): void {
  let current = readAppearance();
  applyAppearance(current);
  const change = (next: Appearance) => {
    current = next;
    applyAppearance(current);
    try {
      localStorage.setItem(APPEARANCE_KEY, JSON.stringify(current));
    } catch {
      // Storage unavailable: the change holds for this session only.
    }
  };
  document.getElementById('theme')!.addEventListener('click', () =>
    change({ ...current, identity: current.identity === 'harbour' ? 'lamplight' : 'harbour' }),
  );
  document.getElementById('lamp')!.addEventListener('click', () =>
    change({ ...current, scheme: current.scheme === 'dark' ? 'light' : 'dark' }),
  );
}

export const navigationDefinition: CompositeDefinition = {
  name: 'TavricHostNavigation',
  version: 1,
  source: 'navigation.ui.yaml',
  model: { type: 'HostNavigation', inputs: { items: PAGES } },
  children: [
    {
      id: 'navigation',
      component: 'Sidebar',
      properties: { label: 'Tavric Desktop' },
      bindings: { value: 'currentPage', compact: 'compact', items: 'items' },
      renderers: { renderIcon: 'navigationIcon' },
    },
  ],
  layout: ['navigation'],
};

export function buildRail(): void {
  const narrow = window.matchMedia('(max-width: 700px)');
  compact.value = narrow.matches;
  narrow.addEventListener('change', (e) => (compact.value = e.matches));
  const container = document.getElementById('navigation')!;
  mountComposite(
    navigationDefinition,
    container,
    { currentPage, compact, items: computed(() => railItems(snapshot.value)) },
    { navigationIcon: (item: SidebarItem) => spriteIcon(item.icon ?? 'overview') },
  );
  container.addEventListener('navigate', (e) => {
    e.preventDefault();
    navigate((e as CustomEvent).detail, true);
  });
  effect(() => {
    document.querySelector('.window-rail')!.classList.toggle('compact', compact.value);
  });
}

function currentContent(page: PageId): TemplateResult {
  const s = snapshot.value!;
  if (page === 'activity') return activityPage();
  if (page === 'help') return helpPage();
  const extra = extraPages[page];
  if (extra) return extra();
  return overviewPage(s);
}

export function startContent(): void {
  const content = document.getElementById('content')!;
  const device = document.getElementById('device-label')!;
  effect(() => {
    const s = snapshot.value;
    const error = refreshError.value;
    content.setAttribute('aria-busy', !s && !error ? 'true' : 'false');
    if (!s) {
      render(error ? html`<p role="alert">${error}</p>` : html`<p role="status">Loading host status\u2026</p>`, content);
      return;
    }
    if (currentPage.value === 'help' && !helpAvailable(s)) currentPage.value = 'overview';
    render(
      html`${spriteIcon('overview')}
        <span class="device-text"><strong>${s.access.name ?? 'This computer'}</strong><small>Local host</small></span>`,
      device,
    );
    render(
      html`${error ? html`<p class="banner" role="alert">Host status could not be refreshed. ${error}</p>` : ''}
        <div class="page" data-page=${currentPage.value}>${currentContent(currentPage.value)}</div>`,
      content,
    );
  });
}
