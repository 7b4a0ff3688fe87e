import { describe, expect, test, vi } from 'vitest';
import { load, settle } from '../harness/page.js';
import { $, $$, mountMain, toast } from '../harness/main-view.js';

const MB = 1024 * 1024;

// A file of a given size without holding its bytes.
function sized(name, type, size) {
  const file = new File([], name, { type });
  Object.defineProperty(file, 'size', { value: size });
  return file;
}

function pick(files) {
  const input = $('#files');
  Object.defineProperty(input, 'files', { configurable: true, value: files });
  input.dispatchEvent(new Event('change'));
}

function paste({ files = [], text = '' }) {
  const event = new Event('paste', { cancelable: true, bubbles: true });
  event.clipboardData = { files, getData: (type) => (type === 'text/plain' ? text : '') };
  $('#msg').dispatchEvent(event);
  return event;
}

const chipNames = () => $$('#chips .chip-name').map((c) => c.textContent);

describe('the attachment type', () => {
  test.each([
    ['photo.PNG', '', 'image/png'],
    ['scan.jpeg', 'image/jpeg', 'image/jpeg'],
    ['report.docx', '', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document'],
    ['notes', 'text/plain', 'text/plain'],
    ['data.weird', 'application/json', 'application/json'],
    ['holiday.heic', 'image/heic', null],
    ['script.sh', 'text/x-sh', null],
    ['archive.tar.gz', 'application/gzip', null],
  ])('%s (%s) is sent as %s', async (name, type, mime) => {
    const { attachmentMime } = await load('views/main/composer.js');
    expect(attachmentMime(name, type)).toBe(mime);
  });
});

describe('adding files', () => {
  test.each([
    ['a HEIC photo', [sized('holiday.heic', 'image/heic', 100)], [], "holiday.heic can't be attached. Kelo can read images (PNG, JPEG, GIF, WebP), PDFs, Word documents (.docx) and text files (.txt, .md, .csv, .json)."],
    ['an empty text file', [sized('empty.txt', 'text/plain', 0)], [], 'empty.txt is empty.'],
    ['a 6 MB image', [sized('big.png', 'image/png', 6 * MB)], [], 'big.png is too big: images can be up to 5 MB.'],
    ['a 6 MB PDF', [sized('big.pdf', 'application/pdf', 6 * MB)], ['big.pdf'], null],
    ['an 11 MB PDF', [sized('huge.pdf', 'application/pdf', 11 * MB)], [], 'huge.pdf is too big: files can be up to 10 MB.'],
    [
      'three 8 MB PDFs',
      [1, 2, 3].map((n) => sized(`p${n}.pdf`, 'application/pdf', 8 * MB)),
      ['p1.pdf', 'p2.pdf'],
      "Attachments can add up to 20 MB per message; p3.pdf doesn't fit.",
    ],
    [
      'seven files',
      [1, 2, 3, 4, 5, 6, 7].map((n) => sized(`f${n}.txt`, 'text/plain', 10)),
      ['f1.txt', 'f2.txt', 'f3.txt', 'f4.txt', 'f5.txt'],
      'You can attach up to 5 files to a message.',
    ],
    [
      'a refused file in the middle of a batch',
      [sized('a.txt', 'text/plain', 5), sized('b.exe', '', 5), sized('notes', 'text/plain', 5)],
      ['a.txt', 'notes'],
      "b.exe can't be attached. Kelo can read images (PNG, JPEG, GIF, WebP), PDFs, Word documents (.docx) and text files (.txt, .md, .csv, .json).",
    ],
  ])('%s', async (_, files, kept, told) => {
    await mountMain();
    pick(files);
    expect(chipNames()).toEqual(kept);
    expect(toast()).toEqual(told ? { text: told, error: true } : null);
    expect($('#files').value).toBe('');
    expect(document.activeElement).toBe($('#msg'));
  });

  test('chips show escaped names with their size, and remove themselves', async () => {
    await mountMain();
    pick([sized('<b>one</b>.txt', 'text/plain', 1), sized('two.pdf', 'application/pdf', 3000)]);
    expect($('#chips').hidden).toBe(false);
    expect($('#chips').getAttribute('aria-label')).toBe('Attached to your next message');
    expect($$('#chips .chip').map((c) => c.title)).toEqual(['<b>one</b>.txt · 1 KB', 'two.pdf · 3 KB']);
    expect($('#chips b')).toBe(null);
    expect($('#chips .chip-x').getAttribute('aria-label')).toBe('Remove <b>one</b>.txt');
    $('#chips .chip-x').click();
    expect(chipNames()).toEqual(['two.pdf']);
    $('#chips .chip-x').click();
    expect($('#chips').hidden).toBe(true);
  });
});

describe('pasting', () => {
  test('two screenshots become numbered image attachments', async () => {
    await mountMain();
    const event = paste({ files: [new File(['x'], 'image.png', { type: 'image/png' }), new File(['y'], 'image.jpeg', { type: 'image/jpeg' })] });
    expect(event.defaultPrevented).toBe(true);
    paste({ files: [new File(['z'], 'image.gif', { type: 'image/gif' })] });
    expect(chipNames()).toEqual(['pasted-image-1.png', 'pasted-image-2.jpg', 'pasted-image-3.gif']);
  });

  test.each([
    ['two web addresses', 'https://example.org/a  http://kelo.example.com', true, ['example.org/a', 'kelo.example.com']],
    ['a sentence with an address', 'see https://example.org/a', false, []],
    ['an address without a host', 'https://', false, []],
    ['a mail address', 'mailto:ada@example.org', false, []],
    ['blank text', '   ', false, []],
  ])('%s', async (_, text, taken, chips) => {
    await mountMain();
    const event = paste({ text });
    expect(event.defaultPrevented).toBe(taken);
    expect(chipNames()).toEqual(chips);
  });

  test('a copy of a link is ignored; a sixth link is refused', async () => {
    await mountMain();
    paste({ text: 'https://a.example https://a.example' });
    expect(chipNames()).toEqual(['a.example']);
    expect(toast()).toBe(null);
    paste({ text: 'https://b.example https://c.example https://d.example https://e.example https://f.example' });
    expect(chipNames()).toEqual(['a.example', 'b.example', 'c.example', 'd.example', 'e.example']);
    expect(toast()).toEqual({ text: 'You can add up to 5 links to a message.', error: true });
    expect($('#chips .chip').title).toBe('https://a.example');
  });
});

describe('reading and putting back', () => {
  test('an unreadable file fails the message with its name, and the attachments come back', async () => {
    const { bridge } = await mountMain();
    pick([sized('ghost.txt', 'text/plain', 10)]);
    const NativeReader = window.FileReader;
    window.FileReader = class extends NativeReader {
      readAsDataURL() {
        setTimeout(() => this.onerror?.(new Event('error')), 0);
      }
    };
    try {
      $('#msg').value = 'read it';
      $('#composer').dispatchEvent(new Event('submit', { cancelable: true }));
      await settle(20);
      await vi.advanceTimersByTimeAsync(1);
      await settle(20);
    } finally {
      window.FileReader = NativeReader;
    }
    expect(bridge.callsOf('chat')).toHaveLength(0);
    expect(toast()).toEqual({ text: "Couldn't read ghost.txt.", error: true });
    expect(chipNames()).toEqual(['ghost.txt']);
    expect($('#msg').value).toBe('read it');
  });

  test('attachments added meanwhile are not overwritten by the failed ones', async () => {
    const { bridge } = await mountMain();
    const pending = bridge.defer('chat');
    pick([sized('first.txt', 'text/plain', 10)]);
    $('#msg').value = 'go';
    $('#composer').dispatchEvent(new Event('submit', { cancelable: true }));
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    pick([sized('second.txt', 'text/plain', 10)]);
    $('#msg').value = 'draft';
    pending[0].reject('Reply stream is too large.');
    await settle(20);
    expect(chipNames()).toEqual(['second.txt']);
    expect($('#msg').value).toBe('draft');
  });

  test('the box grows with its text up to 140 pixels, then scrolls', async () => {
    await mountMain();
    const box = $('#msg');
    let content = 60;
    Object.defineProperty(box, 'scrollHeight', { configurable: true, get: () => content });
    box.dispatchEvent(new Event('input'));
    expect([box.style.height, box.style.overflowY]).toEqual(['60px', 'hidden']);
    content = 400;
    box.dispatchEvent(new Event('input'));
    expect([box.style.height, box.style.overflowY]).toEqual(['140px', 'auto']);
  });
});
