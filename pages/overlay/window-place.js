// The window's place (position and size), remembered per monitor in local
// storage, since the host keeps no files: put back at start, on screen even
// when its monitor is gone (the host sees to that), and noted each time the
// player has moved or resized the window.

import { getCurrentWindow, watchWindowBounds } from './host.js';

const PLACES_KEY = 'orvane_overlay_window_places';
// Places of monitors long gone give way to new ones beyond this many.
const MAX_MONITORS = 8;
const LIMIT = 1 << 20;

const isCoordinate = (value) => Number.isInteger(value) && Math.abs(value) <= LIMIT;
const isPlace = (place) =>
  place !== null &&
  typeof place === 'object' &&
  isCoordinate(place.x) &&
  isCoordinate(place.y) &&
  isCoordinate(place.width) &&
  isCoordinate(place.height) &&
  place.width > 0 &&
  place.height > 0;

const placeOf = ({ x, y, width, height }) => ({ x, y, width, height });

// { last: the monitor of the latest place, or null; byMonitor: name -> place },
// with anything that is not a place left out.
function readPlaces() {
  const empty = { last: null, byMonitor: new Map() };
  let stored;
  try {
    stored = JSON.parse(localStorage.getItem(PLACES_KEY) ?? 'null');
  } catch (err) {
    console.error('[overlay] failed to load the window place:', err);
    return empty;
  }
  if (stored === null || typeof stored !== 'object' || !Array.isArray(stored.places)) return empty;
  const byMonitor = new Map();
  for (const entry of stored.places) {
    if (typeof entry?.monitor === 'string' && isPlace(entry)) byMonitor.set(entry.monitor, placeOf(entry));
  }
  const last = typeof stored.last === 'string' && byMonitor.has(stored.last) ? stored.last : null;
  return { last, byMonitor };
}

function writePlaces({ last, byMonitor }) {
  const places = [...byMonitor].map(([monitor, place]) => ({ monitor, ...place }));
  try {
    localStorage.setItem(PLACES_KEY, JSON.stringify({ last, places }));
  } catch (err) {
    console.error('[overlay] failed to persist the window place:', err);
  }
}

// The place to put back: the one of the monitor used last when it is here;
// else that of the primary monitor, or of any other one that is here; else,
// every one of them gone, the last place all the same (the host moves it onto
// a monitor that is here).
function choosePlace({ last, byMonitor }, monitors) {
  if (byMonitor.size === 0) return null;
  const here = new Set(monitors.map((monitor) => monitor.name));
  if (last !== null && here.has(last)) return byMonitor.get(last);
  const primary = monitors.find((monitor) => monitor.primary)?.name;
  if (primary !== undefined && byMonitor.has(primary)) return byMonitor.get(primary);
  for (const [monitor, place] of byMonitor) if (here.has(monitor)) return place;
  return byMonitor.get(last) ?? byMonitor.values().next().value;
}

// A report of the host: the place is kept for the monitor the window is on
// now. A maximised window has no place of its own to keep.
function remember(report) {
  if (!report || report.maximized || typeof report.monitor !== 'string' || !isPlace(report)) return;
  const places = readPlaces();
  places.byMonitor.delete(report.monitor);
  places.byMonitor.set(report.monitor, placeOf(report));
  places.last = report.monitor;
  while (places.byMonitor.size > MAX_MONITORS) places.byMonitor.delete(places.byMonitor.keys().next().value);
  writePlaces(places);
}

// Start-up: puts the window back, then follows its moves. Never fails to its
// caller: without it the window stays where the host put it.
export async function restoreWindowPlace() {
  let overlayWindow;
  try {
    overlayWindow = getCurrentWindow();
  } catch {
    return;
  }
  const places = readPlaces();
  if (places.byMonitor.size > 0) {
    try {
      const place = choosePlace(places, await overlayWindow.availableMonitors());
      if (place) await overlayWindow.setBounds(place);
    } catch (err) {
      console.error('[overlay] the window place could not be put back:', err);
    }
  }
  try {
    await watchWindowBounds(remember);
  } catch (err) {
    console.error('[overlay] the window place cannot be followed:', err);
  }
}
