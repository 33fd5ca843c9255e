// The departments and GL accounts, read once per page view for the pickers and for naming ids.
import { json, takeProbed } from './api.js';

export async function loadReference() {
  const [departments, accounts] = (await takeProbed()) ?? [];
  const [d, a] = await Promise.all([
    departments ?? json('/api/v1/departments').then((r) => r.data),
    accounts ?? json('/api/v1/gl-accounts').then((r) => r.data),
  ]);
  return { departments: d ?? [], accounts: a ?? [] };
}

// Replaces a select's options, keeping its value when the new options have it.
export function setOptions(select, options) {
  const value = select.value;
  select.replaceChildren(...options.map(([v, text]) => {
    const o = document.createElement('option');
    o.value = v;
    o.textContent = text;
    return o;
  }));
  select.value = options.some(([v]) => v === value) ? value : options[0]?.[0] ?? '';
}

export const kVersions = ['original', 'forecast_1', 'forecast_2', 'forecast_3'];

export function departmentOptions(departments, allLabel = 'All departments') {
  return [['', allLabel], ...departments.map((d) => [d.code, `${d.code} – ${d.name}`])];
}
