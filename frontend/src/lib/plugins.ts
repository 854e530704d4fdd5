// Plug-ins on the page: which components become sidebar tabs and workspaces, and the
// state table of the add-ons tab.

import type { UIComponent } from './types';

/** View modes of the page itself. A plug-in component never takes one of them over. */
export const BUILTIN_MODES: ReadonlySet<string> = new Set(['spots', 'tours', 'historical', 'osint', 'settings']);

const usableId = (c: UIComponent) => typeof c.id === 'string' && c.id !== '' && !BUILTIN_MODES.has(c.id);

/** Sidebar tabs from the components, in list order; "osint" and the other built-in ids stay reserved. */
export function sidebarTabs(components: readonly UIComponent[]): UIComponent[] {
  return components.filter((c) => c.mountPoint === 'sidebar_tabs' && usableId(c));
}

/** The workspace that fills the main area in this view mode, or null. */
export function workspaceFor(mode: string, components: readonly UIComponent[]): UIComponent | null {
  if (BUILTIN_MODES.has(mode)) return null;
  return components.find((c) => c.mountPoint === 'main_workspace' && c.id === mode && usableId(c)) ?? null;
}

export interface PluginState {
  enabled: boolean;
  permissions: string[];
}

/** A plug-in missing from the table. */
export const UNKNOWN_STATE: PluginState = { enabled: true, permissions: ['READ_ONLY'] };

export function isReadOnly(permissions: readonly string[]): boolean {
  return permissions.includes('READ_ONLY') && !permissions.includes('READ_WRITE');
}

export type Tone = 'blue' | 'amber' | 'muted';

export function stateLabel(s: PluginState): { label: string; tone: Tone; mark: string } {
  if (!s.enabled) return { label: '💤 Inaktiv', tone: 'muted', mark: 'INAKTIV' };
  if (isReadOnly(s.permissions)) return { label: '🔓 Lese-Zugriff (Strict)', tone: 'blue', mark: 'AKTIV' };
  return { label: '⚡ Lese- & Schreibrechte', tone: 'amber', mark: 'AKTIV' };
}

type Call = <T>(method: string, ...args: unknown[]) => Promise<T>;

/**
 * The state refresh: the plug-in list, then permissions and enabled flag of each, one
 * after the other. Resolves with the whole table only when every answer is in.
 */
export async function readPluginStates(call: Call): Promise<{ names: string[]; states: Map<string, PluginState> }> {
  const listed = await call<unknown>('GetLoadedPlugins');
  const names = Array.isArray(listed) ? listed.filter((n): n is string => typeof n === 'string') : [];
  const states = new Map<string, PluginState>();
  for (const name of names) {
    const perms = await call<unknown>('GetPluginPermissions', name);
    const enabled = await call<unknown>('IsPluginEnabled', name);
    const list = Array.isArray(perms) ? perms.filter((p): p is string => typeof p === 'string') : [];
    states.set(name, { enabled: enabled === true, permissions: list.length ? list : ['READ_ONLY'] });
  }
  return { names, states };
}

/** The plug-in whose data store the add-ons tab can reset. */
export const STORE_PLUGIN = 'osint_search.js';
