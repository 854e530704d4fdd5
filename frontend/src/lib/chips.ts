// Filter chip labels; stored values stay English everywhere else.
export const STATUS_CHIPS: [string, string][] = [
  ['Unexplored', '◻ Unerforscht'],
  ['Researched', '🔵 Recherchiert'],
  ['Visited', '🟢 Besucht'],
  ['Demolished', '🔴 Abgerissen'],
];
export const CATEGORY_CHIPS: [string, string][] = [
  ['Industrial', '🏭 Industrial'],
  ['Military', '🪖 Militär'],
  ['Hospital', '🏥 Hospital'],
  ['Residential', '🏠 Wohngebäude'],
  ['Other', '📦 Sonstiges'],
];
export const DANGER_CHIPS: [string, string][] = [
  ['Low', '🟡 Niedrig'],
  ['Medium', '🟠 Mittel'],
  ['High', '🔴 Hoch'],
];

export function statusBadgeClass(status: string | undefined): string {
  switch (status) {
    case 'Visited': return 'badge-green';
    case 'Researched': return 'badge-blue';
    case 'Demolished': return 'badge-red';
    default: return 'badge-grey';
  }
}

export function dangerBadgeClass(level: string | undefined): string {
  if (level === 'High') return 'badge-red';
  if (level === 'Medium') return 'badge-amber';
  return 'badge-green';
}

/** Accessible label of a list row. */
export function rowLabel(s: { codename?: string; status?: string; danger_level?: string }): string {
  return `Sektor ${s.codename || 'Unbenannt'}, Status ${s.status || 'Unbekannt'}, Gefahr ${s.danger_level || 'Keine'}`;
}
