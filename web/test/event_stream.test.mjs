// The event-stream reader of the alerts page: events split across reads at any byte, CR LF and
// CR line ends, comments, several data lines, ids.
//   node --test web/test
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { readEventStream } from '../src/api.js';

function responseOf(chunks) {
  const encoder = new TextEncoder();
  return new Response(new ReadableStream({
    start(controller) {
      for (const c of chunks) controller.enqueue(typeof c === 'string' ? encoder.encode(c) : c);
      controller.close();
    },
  }));
}

async function eventsOf(chunks) {
  const out = [];
  await readEventStream(responseOf(chunks), (e) => out.push(e));
  return out;
}

const kStream = 'id: 7\nevent: snapshot\ndata: []\n\n: keep-alive\n\nid: 8\nevent: alert\ndata: {"gl_code":"6300",\ndata: "department":"ENG"}\n\nevent: clear\ndata: {"gl_code":"6300"}\n\n';
const kEvents = [
  { event: 'snapshot', data: '[]', id: '7' },
  { event: 'alert', data: '{"gl_code":"6300",\n"department":"ENG"}', id: '8' },
  { event: 'clear', data: '{"gl_code":"6300"}', id: null },
];

test('events however the stream is cut into reads', async () => {
  const cases = [
    ['whole', [kStream]],
    ['byte by byte', [...kStream]],
    ['cut in the blank line', [kStream.slice(0, 26), kStream.slice(26)]],
    ['CR LF line ends', [kStream.replaceAll('\n', '\r\n')]],
    ['CR LF split between reads', kStream.replaceAll('\n', '\r\n').split(/(?<=\r)/)],
    ['CR line ends', [kStream.replaceAll('\n', '\r')]],
  ];
  for (const [name, chunks] of cases) assert.deepEqual(await eventsOf(chunks), kEvents, name);
});

test('a character cut between reads stays whole', async () => {
  const bytes = new TextEncoder().encode('event: alert\ndata: {"description":"Café"}\n\n');
  const cut = bytes.length - 5; // inside the two bytes of é
  assert.deepEqual(await eventsOf([bytes.slice(0, cut), bytes.slice(cut)]), [{ event: 'alert', data: '{"description":"Café"}', id: null }]);
});

test('what is not an event is not one', async () => {
  const cases = [
    ['an event without data', 'event: alert\n\n', []],
    ['an unfinished last event', 'event: alert\ndata: {}\n', []],
    ['only comments', ': one\n: two\n\n', []],
    ['no space after the colon', 'event:clear\ndata:{}\n\n', [{ event: 'clear', data: '{}', id: null }]],
    ['a field without a value', 'data\n\n', [{ event: 'message', data: '', id: null }]],
  ];
  for (const [name, text, want] of cases) assert.deepEqual(await eventsOf([text]), want, name);
});
