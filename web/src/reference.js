// The departments and GL accounts, read once per page view for the pickers and for naming ids.
import { json } from './api.js';

export async function loadReference() {
  const [departments, accounts] = await Promise.all([json('/api/v1/departments'), json('/api/v1/gl-accounts')]);
  return { departments: departments.data ?? [], accounts: accounts.data ?? [] };
}

export const kVersions = ['original', 'forecast_1', 'forecast_2', 'forecast_3'];

export function departmentOptions(departments, allLabel = 'All departments') {
  return [['', allLabel], ...departments.map((d) => [d.code, `${d.code} – ${d.name}`])];
}
