// How a player's rank, character and join date read, from a profile or feed
// row. The profile card and the profile page both write these lines.

// A chain that stops at the first value that is there at all, even when it is
// of no use (an empty text, a level that is no number).
export function firstPresent(row, keys) {
  for (const key of keys) {
    if (row?.[key] != null) return row[key];
  }
  return null;
}

// A chain that skips missing, null and empty values.
export function firstNonEmpty(row, keys) {
  for (const key of keys) {
    const value = row?.[key];
    if (value != null && value !== '') return value;
  }
  return null;
}

export const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

// The value as text, or null when it is missing or empty.
export const nonEmpty = (value) => (value == null || value === '' ? null : String(value));

// The rank parts that apply, joined by " • ".
export function rankLine({ level, title, xp = null }) {
  const parts = [];
  if (isNumber(level)) parts.push(`Level ${level}`);
  const titleText = nonEmpty(title);
  if (titleText) parts.push(titleText);
  if (isNumber(xp)) parts.push(`${xp} XP`);
  return parts.join(' • ');
}

// The Classic main: "{name} — {level race class}" (the name alone without
// details) and "{realm region}"; both empty without a name.
export function classicLines(row) {
  const name = nonEmpty(row?.classic_name);
  if (!name) return { mainLine: '', realmLine: '' };
  const details = [
    isNumber(row.classic_level) ? String(row.classic_level) : null,
    nonEmpty(row.classic_race),
    nonEmpty(row.classic_class),
  ].filter(Boolean);
  return {
    mainLine: details.length > 0 ? `${name} — ${details.join(' ')}` : name,
    realmLine: [nonEmpty(row.classic_realm), nonEmpty(row.classic_region)].filter(Boolean).join(' '),
  };
}

// A date in the player's own locale ("Mar 5, 2025" in US English); empty for
// an empty value or one that is no date.
export function formatJoined(value) {
  if (value == null || value === '') return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}
