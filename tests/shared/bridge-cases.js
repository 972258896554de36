// Bridge cases shared by the Linux end-to-end tests and the Windows checks
// under Wine: what the host's bridge refuses, and with which text, is the
// same on every platform.

// Requests sent through the bridge core (with the token) that are refused.
export const bridgeRefusals = [
  { label: 'set the size', cmd: 'window.set_size', args: { label: 'main', width: 10, height: 10 }, error: /^Command window.set_size not allowed by ACL$/ },
  { label: 'set the position', cmd: 'window.set_position', args: { label: 'main', x: 0, y: 0 }, error: /^Command window.set_position not allowed by ACL$/ },
  { label: 'minimise', cmd: 'window.minimize', args: { label: 'main' }, error: /not allowed by ACL/ },
  { label: 'register all', cmd: 'global_shortcut.register_all', args: { shortcuts: ['Control+Y'], handler: 1 }, error: /not allowed by ACL/ },
  { label: 'an unknown command', cmd: 'nope', args: {}, error: /^Command nope not found$/ },
  { label: 'another window', cmd: 'window.hide', args: { label: 'other' }, error: /^window not found: other$/ },
  { label: 'greet without a name', cmd: 'greet', args: {}, error: /name/ },
  { label: 'greet with a number', cmd: 'greet', args: { name: 5 }, error: /name/ },
  { label: 'a huge request', cmd: 'greet', args: { name: 'x'.repeat(3 * 1024 * 1024) }, error: /^Invalid bridge request: larger than 1048576 bytes$/ },
];

// Nesting: a request whose deepest value lies `depth` levels down, counting
// the request object { cmd, args, token } as the first level, is answered up
// to the limit and refused past it.
export const nesting = { limit: 64, error: 'Invalid bridge request: nested too deeply' };

// The arguments of a greet request at that depth (args is the second level).
export function nestedArgs(depth) {
  let deep = [];
  for (let level = 3; level < depth; level += 1) deep = [deep];
  return { name: 'Ada', deep };
}

// Messages that do not come through the bridge core (a script expression for
// the value posted), for a run whose bridge token is `token`: each is
// answered with a rejection. The forged token is as long as the real one and
// one character off, so only comparing every character tells it apart.
export const rawGreet = (token) => `{ cmd: 'greet', args: { name: 'raw' }, token: ${JSON.stringify(token)} }`;

export function rawMessages(token) {
  const forged = token.slice(0, -1) + (token.endsWith('0') ? '1' : '0');
  return [
    { label: 'a plain text', expression: "'garbage'" },
    { label: 'undefined', expression: 'undefined' },
    { label: 'no token', expression: "{ cmd: 'greet', args: { name: 'x' } }" },
    { label: 'a wrong token', expression: rawGreet('guess') },
    { label: 'a forged token of the right length', expression: rawGreet(forged) },
    { label: 'an array', expression: '[1, 2, 3]' },
  ];
}
