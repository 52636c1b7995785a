// The page configuration: a JSON data block (id "tavric-config") that the
// host writes into every page, holding the WebTransport port, the pinned
// certificate hash, the version label and the asset configuration.

export interface AssetConfig {
  environments: Record<string, string>;
  integrity: { streamShell: string; uiScript: string; uiStyle: string };
  streamShell: string;
  uiScript: string;
  uiStyle: string;
}

export interface PageConfig {
  host: string;
  wtPort: string;
  certHash: string;
  version: string;
  authHost: string;
  isEdge: boolean;
  assets: AssetConfig | null;
}

function str(o: Record<string, unknown>, k: string): string {
  const v = o[k];
  return typeof v === 'string' ? v : '';
}

function assetConfig(v: unknown): AssetConfig | null {
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  const integrity = o.integrity as Record<string, unknown> | undefined;
  const environments = o.environments as Record<string, unknown> | undefined;
  if (!integrity || typeof integrity !== 'object' || !environments || typeof environments !== 'object') return null;
  const env: Record<string, string> = {};
  for (const [k, p] of Object.entries(environments)) if (typeof p === 'string') env[k] = p;
  return {
    environments: env,
    integrity: { streamShell: str(integrity, 'streamShell'), uiScript: str(integrity, 'uiScript'), uiStyle: str(integrity, 'uiStyle') },
    streamShell: str(o, 'streamShell'),
    uiScript: str(o, 'uiScript'),
    uiStyle: str(o, 'uiStyle'),
  };
}

/** Reads the configuration text; a page without one (opened from disk) gets null. */
export function parsePageConfig(text: string | null | undefined): PageConfig | null {
  if (!text) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  return {
    host: str(o, 'host'),
    wtPort: str(o, 'wtPort'),
    certHash: str(o, 'certHash'),
    version: str(o, 'version'),
    authHost: str(o, 'authHost'),
    isEdge: o.isEdge === true,
    assets: assetConfig(o.assets),
  };
}

export function readPageConfig(doc: Document): PageConfig | null {
  return parsePageConfig(doc.getElementById('tavric-config')?.textContent);
}
