// Page-scheme addresses that never reach a page, shared by the platforms'
// checks. `invalid`: not a valid URL at all, so no handler may see it.

export const schemeCases = [
  { label: 'an unknown path', uri: 'orvane://localhost/no-such-file.js', status: 404 },
  { label: 'a port out of range', uri: 'orvane://localhost:99999/index.html', status: 404, invalid: true },
  { label: 'another host', uri: 'orvane://elsewhere/index.html', status: 404 },
  { label: 'a look-alike origin', uri: 'orvane://localhost.evil.example/index.html', status: 404 },
  { label: 'a path that climbs out', uri: 'orvane://localhost/../../etc/passwd', status: 404 },
];
