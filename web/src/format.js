// Numbers for the reader's locale, amounts with the report's currency, statuses in words and
// symbols as well as colours.

const money = new Map();

export function amount(value, currency = 'DKK') {
  if (value == null) return '–';
  let f = money.get(currency);
  if (!f) {
    try {
      f = new Intl.NumberFormat(undefined, { style: 'currency', currency, minimumFractionDigits: 2, maximumFractionDigits: 2 });
    } catch {
      f = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    }
    money.set(currency, f);
  }
  return f.format(value);
}

const pctFormat = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2, signDisplay: 'exceptZero' });

export function percent(value) {
  if (value == null) return '–';
  return `${pctFormat.format(value)} %`;
}

export const kStatus = {
  favourable: { symbol: '▲', label: 'Favourable' },
  unfavourable: { symbol: '▼', label: 'Unfavourable' },
  on_budget: { symbol: '●', label: 'On budget' },
};

export function statusLabel(status) {
  return kStatus[status]?.label ?? String(status ?? '');
}
