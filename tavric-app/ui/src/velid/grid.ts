// The component set's data grid over an OData data context, and the data
// context itself: a request handler answered in the page, so no query leaves it.
import { html, nothing } from 'lit-html';
import { define, reactive, VelidElement } from './base.js';

export type ODataHandler = (request: Request) => Promise<Response>;

export interface ODataQuery {
  orderby?: string;
  skip?: number;
  top?: number;
}

export interface ODataPage<T> {
  count: number;
  value: T[];
}

/** A data context whose requests go to a handler in the page instead of the network. */
export class ODataContext {
  readonly metadata: unknown;
  readonly #handler: ODataHandler;
  readonly #base = 'http://odata.invalid/';

  constructor(metadata: unknown, handler: ODataHandler) {
    this.metadata = metadata;
    this.#handler = handler;
  }

  async query<T>(entitySet: string, q: ODataQuery, signal?: AbortSignal): Promise<ODataPage<T>> {
    const url = new URL(entitySet, this.#base);
    if (q.orderby) url.searchParams.set('$orderby', q.orderby);
    if (q.skip !== undefined) url.searchParams.set('$skip', String(q.skip));
    if (q.top !== undefined) url.searchParams.set('$top', String(q.top));
    url.searchParams.set('$count', 'true');
    const response = await this.#handler(new Request(url, signal ? { signal } : {}));
    if (!response.ok) throw new Error(`The data service answered ${response.status}.`);
    const body = (await response.json()) as { '@odata.count': number; value: T[] };
    return { count: body['@odata.count'], value: body.value };
  }
}

export interface GridColumn {
  field: string;
  width?: number;
}

export interface GridView {
  columns: GridColumn[];
  sort: { field: string; descending: boolean }[];
  filters: unknown[];
  frozenColumns: number;
}

export interface GridConfig {
  view: GridView;
  presentation: { titles: Record<string, string> };
  policy: { filterable: boolean; groupable: boolean; editable: boolean; movable: boolean; selectable: boolean };
  chrome: { toolbar: boolean; headerMenu: boolean; filterRow: boolean };
  renderers: Record<string, (value: unknown) => string>;
  emptyText: string;
}

type Row = Record<string, unknown>;

/** A read-only grid: a header click sorts by that column; `refresh()` re-runs the query. */
export class VelidGrid extends VelidElement {
  declare label: string;
  declare entitySet: string;
  declare context: ODataContext | null;
  declare config: GridConfig | null;
  #rows: Row[] = [];
  #loaded = false;
  #error = '';
  #sort: { field: string; descending: boolean }[] | null = null;
  #running: AbortController | null = null;
  /** How many queries the grid has sent to its data context. */
  queryCount = 0;

  /** Shown again: the rows are read anew, since the page stops refreshing a grid that is off screen. */
  override connectedCallback(): void {
    super.connectedCallback();
    void this.refresh();
  }

  async refresh(): Promise<void> {
    if (!this.context || !this.config) return;
    this.#running?.abort();
    const running = new AbortController();
    this.#running = running;
    const sort = this.#sort ?? this.config.view.sort;
    this.queryCount += 1;
    try {
      const page = await this.context.query<Row>(
        this.entitySet,
        { orderby: sort.map((s) => (s.descending ? `${s.field} desc` : s.field)).join(',') },
        running.signal,
      );
      this.#rows = page.value;
      this.#error = '';
    } catch (e) {
      if (running.signal.aborted) return;
      this.#error = String(e);
    } finally {
      if (this.#running === running) this.#running = null;
    }
    this.#loaded = true;
    this.requestUpdate();
  }

  #sortBy(field: string): void {
    const current = (this.#sort ?? this.config?.view.sort ?? [])[0];
    const descending = current?.field === field ? !current.descending : false;
    this.#sort = [{ field, descending }];
    void this.refresh();
  }

  protected view() {
    const config = this.config;
    if (!config) return html``;
    const sort = (this.#sort ?? config.view.sort)[0];
    const cell = (row: Row, field: string) => {
      const render = config.renderers[field];
      return render ? render(row[field]) : String(row[field] ?? '');
    };
    return html`<div class="velid-grid">
      <table aria-label=${this.label} aria-busy=${this.#loaded ? 'false' : 'true'}>
        <colgroup>
          ${config.view.columns.map((c) => html`<col style=${c.width ? `width:${c.width}px` : ''} />`)}
        </colgroup>
        <thead>
          <tr>
            ${config.view.columns.map(
              (c) =>
                html`<th
                  scope="col"
                  data-field=${c.field}
                  aria-sort=${sort?.field === c.field ? (sort.descending ? 'descending' : 'ascending') : nothing}
                >
                  <button type="button" @click=${() => this.#sortBy(c.field)}>
                    ${config.presentation.titles[c.field] ?? c.field}
                  </button>
                </th>`,
            )}
          </tr>
        </thead>
        <tbody>
          ${this.#rows.map(
            (row) => html`<tr>${config.view.columns.map((c) => html`<td data-field=${c.field}>${cell(row, c.field)}</td>`)}</tr>`,
          )}
        </tbody>
      </table>
      ${this.#error ? html`<p role="alert">${this.#error}</p>` : nothing}
      ${this.#loaded && !this.#error && this.#rows.length === 0 ? html`<p class="grid-empty">${config.emptyText}</p>` : nothing}
    </div>`;
  }
}
reactive(VelidGrid, { label: '', entitySet: '', context: null, config: null });

define('velid-grid', VelidGrid);
