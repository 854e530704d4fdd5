// The settings tabs in menu order (the sidebar's menu and the settings view's column).
export const SETTINGS_TABS = [
  { id: 'design', label: 'Design & Theme' },
  { id: 'offline', label: 'Offline Karten' },
  { id: 'security', label: 'Sicherheit' },
  { id: 'plugins', label: 'Add-ons' },
  { id: 'privacy', label: 'Rechtliches & Datenschutz' },
] as const;
