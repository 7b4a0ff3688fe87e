import { describe, expect, test, vi } from 'vitest';
import { fakeBridge, load, settle } from '../harness/page.js';

const md = () => load('markdown.js');

// Parses rendered markup into a detached element, so the tests read structure, not spelling.
function dom(html) {
  const el = document.createElement('div');
  el.innerHTML = html;
  return el;
}

describe('block rendering', () => {
  test.each([
    ['null', null, ''],
    ['undefined', undefined, ''],
    ['plain text with a less-than sign', 'a < b', '<p>a &lt; b</p>'],
    ['lines of one paragraph', 'one\ntwo', '<p>one<br>two</p>'],
    ['CR LF line ends', 'one\r\ntwo', '<p>one<br>two</p>'],
    ['two paragraphs', 'one\n\ntwo', '<p>one</p><p>two</p>'],
    ['a one-# heading is one level lower', '# Title', '<h2>Title</h2>'],
    ['six # give h6', '###### Deep', '<h6>Deep</h6>'],
    ['five # give h6', '##### Five', '<h6>Five</h6>'],
    ['# directly before a word is a paragraph', '#tag', '<p>#tag</p>'],
    ['seven # is a paragraph', '####### no', '<p>####### no</p>'],
    ['quote', '> said', '<blockquote>said</blockquote>'],
    ['quote lines are quotes of their own', '> a\n> b', '<blockquote>a</blockquote><blockquote>b</blockquote>'],
    ['bullet kinds', '- a\n* b\n• c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
    ['numbered list counts from one', '7. seven\n8. eight', '<ol><li>seven</li><li>eight</li></ol>'],
    ['blank line splits lists', '- a\n\n- b', '<ul><li>a</li></ul><ul><li>b</li></ul>'],
    ['numbered then bulleted', '1. a\n- b', '<ol><li>a</li></ol><ul><li>b</li></ul>'],
    ['a paragraph line closes the list', '- a\nafter', '<ul><li>a</li></ul><p>after</p>'],
    ['a list item closes the paragraph', 'before\n- a', '<p>before</p><ul><li>a</li></ul>'],
    ['emphasis at line start is no list item', '*note* here', '<p><em>note</em> here</p>'],
  ])('%s', async (_name, input, expected) => {
    expect((await md()).render(input)).toBe(expected);
  });

  test('a fenced block keeps its text escaped and gets a copy button', async () => {
    const el = dom((await md()).render('```js\nif (a < b) {}\n```\nafter'));
    const block = el.querySelector('.code-block');
    expect(block.querySelector('.code-toolbar span').textContent).toBe('js');
    const button = block.querySelector('button[data-copy-code]');
    expect(button.getAttribute('type')).toBe('button');
    expect(button.getAttribute('aria-label')).toBe('Copy code');
    expect(button.textContent).toBe('Copy code');
    expect(block.querySelector('pre > code').textContent).toBe('if (a < b) {}');
    expect(el.querySelector('p').textContent).toBe('after');
  });

  test.each([
    ['four backticks close only on four', '````\n```\ninside\n````\nafter', ['```\ninside'], 'after'],
    ['tildes close on tildes', '~~~\ncode\n~~~', ['code'], null],
    ['an unclosed fence runs to the end', '```\na\n\n# b', ['a\n\n# b'], null],
    ['without a language the label is Code', '```\nx\n```', ['x'], null],
  ])('%s', async (_name, input, codes, paragraph) => {
    const el = dom((await md()).render(input));
    expect([...el.querySelectorAll('code')].map((c) => c.textContent)).toEqual(codes);
    expect(el.querySelector('p')?.textContent ?? null).toBe(paragraph);
  });

  test('a language word with markup does not open a fence', async () => {
    const html = (await md()).render('```<img src=x onerror=alert(1)>\nx');
    expect(html).toBe('<p>```&lt;img src=x onerror=alert(1)&gt;<br>x</p>');
  });

  test('tables: header cells, body rows cut or padded to the header width', async () => {
    const el = dom((await md()).render('| a | b |\n|---|:---:|\n| 1 | 2 | 3 |\n| only |\nafter'));
    const region = el.querySelector('.table-scroll');
    expect(region.getAttribute('role')).toBe('region');
    expect(region.getAttribute('tabindex')).toBe('0');
    expect(region.getAttribute('aria-label')).toBe('Table');
    expect([...region.querySelectorAll('th')].map((c) => [c.textContent, c.getAttribute('scope')])).toEqual([
      ['a', 'col'],
      ['b', 'col'],
    ]);
    const rows = [...region.querySelectorAll('tbody tr')].map((r) => [...r.children].map((c) => c.textContent));
    expect(rows).toEqual([
      ['1', '2'],
      ['only', ''],
    ]);
    expect(el.querySelector('p').textContent).toBe('after');
  });

  test.each([
    ['a one-column delimiter row', 'a | b\n|---|'],
    ['too short a delimiter', 'a | b\n--|--'],
    ['no next line', 'a | b'],
  ])('no table with %s', async (_name, input) => {
    expect(dom((await md()).render(input)).querySelector('table')).toBe(null);
  });
});

describe('inline marks', () => {
  test.each([
    ['code', 'use `a<b` now', 'use <code>a&lt;b</code> now'],
    ['code wins over strong at one position', '`**x**`', '<code>**x**</code>'],
    ['strong', '**bold** text', '<strong>bold</strong> text'],
    ['emphasis', 'an *idea*', 'an <em>idea</em>'],
    ['no marks inside strong', '**a `b` c**', '<strong>a `b` c</strong>'],
    ['an unmatched mark stays as text', 'a * b', 'a * b'],
    ['quotes are escaped', 'say "hi" & \'bye\'', 'say &quot;hi&quot; &amp; &#39;bye&#39;'],
    ['a raw tag is text', '<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    [
      'many marks of every form in one line',
      '`a` *b* `c` **d** *e* [f](https://f.org/) `g` https://h.org/. **i**',
      '<code>a</code> <em>b</em> <code>c</code> <strong>d</strong> <em>e</em> ' +
        '<a class="ext" href="https://f.org/" target="_blank" rel="noopener noreferrer">f <span class="link-domain">(f.org)</span></a> ' +
        '<code>g</code> <a class="ext" href="https://h.org/" target="_blank" rel="noopener noreferrer">https://h.org/</a>. <strong>i</strong>',
    ],
    ['a mark inside a link label is part of the label', '[**x**](https://x.org/) **y**', '<a class="ext" href="https://x.org/" target="_blank" rel="noopener noreferrer">**x** <span class="link-domain">(x.org)</span></a> <strong>y</strong>'],
  ])('%s', async (_name, input, expected) => {
    expect((await md()).inline(input)).toBe(expected);
  });

  test.each([
    ['a bare address before a full stop', 'See https://example.org/a.', 'https://example.org/a', 'https://example.org/a', '.'],
    ['a bare address keeps inner punctuation', 'https://example.org/a?b=c,d!', 'https://example.org/a?b=c,d', 'https://example.org/a?b=c,d', '!'],
    ['a bare address stops at <', 'http://example.org/<x>', 'http://example.org/', 'http://example.org/', '<x>'],
  ])('%s', async (_name, input, href, label, after) => {
    const el = dom((await md()).inline(input));
    const a = el.querySelector('a');
    expect(a.getAttribute('href')).toBe(href);
    expect(a.textContent).toBe(label);
    expect(a.querySelector('.link-domain')).toBe(null);
    expect(el.textContent.endsWith(after)).toBe(true);
  });

  test('a labelled link names its host and opens outside the app', async () => {
    const a = dom((await md()).inline('[the docs](https://Docs.Example.org/x?y=1)')).querySelector('a');
    expect(a.className).toBe('ext');
    expect(a.getAttribute('href')).toBe('https://docs.example.org/x?y=1');
    expect(a.getAttribute('target')).toBe('_blank');
    expect(a.getAttribute('rel')).toBe('noopener noreferrer');
    expect(a.textContent).toBe('the docs (docs.example.org)');
    expect(a.querySelector('.link-domain').textContent).toBe('(docs.example.org)');
  });

  test.each([
    ['javascript:', '[x](javascript:alert`1`)'],
    ['JavaScript in capitals', '[x](JAVASCRIPT:void%200)'],
    ['data:', '[x](data:text/html,hi)'],
    ['file:', '[x](file:///etc/passwd)'],
    ['a user name', '[x](https://user@example.org/)'],
    ['a password', '[x](https://:pw@example.org/)'],
    ['a relative path', '[x](/dashboard)'],
    ['a control character inside the target', '[x](https://example.org/a\u0001b)'],
  ])('a link to %s renders as its label only', async (_name, input) => {
    const html = (await md()).inline(input);
    expect(html).toBe('x');
  });

  test('an address that closes the href attribute stays inside it', async () => {
    const el = dom((await md()).inline('https://example.org/"onmouseover="alert(1)'));
    const a = el.querySelector('a');
    expect(a.getAttributeNames().sort()).toEqual(['class', 'href', 'rel', 'target']);
    expect(a.getAttribute('href')).toBe('https://example.org/%22onmouseover=%22alert(1)');
  });

  test('markup in a label or table cell or heading is text', async () => {
    const { render } = await md();
    const el = dom(render('# <b>x</b>\n\n[<img src=x>](https://example.org)\n\n| <i>h</i> | b |\n|---|---|\n| <u>c</u> | d |'));
    expect(el.querySelectorAll('b, img, i, u').length).toBe(0);
    expect(el.querySelector('h2').textContent).toBe('<b>x</b>');
  });
});

describe('replies', () => {
  const id = '0123abcd-4567-89ab-cdef-0123456789AB';

  test('a mind-map line becomes a dashboard link once the server is known', async () => {
    const { renderReply, setServerBase } = await md();
    expect(renderReply(`[[mindmap:${id}]]`)).toBe('<p>(mind map in your dashboard)</p>');
    setServerBase('https://kelo.example.org//');
    const a = dom(renderReply(`Here:\n[[mindmap:${id}]]`)).querySelector('a');
    expect(a.getAttribute('href')).toBe(`https://kelo.example.org/dashboard/maps/${id}`);
    expect(a.textContent).toBe('Open the mind map (kelo.example.org)');
  });

  test.each([
    ['inside a longer line', `see [[mindmap:${id}]] here`],
    ['with a short id', '[[mindmap:0123]]'],
  ])('a mind-map marker %s stays text', async (_name, line) => {
    const { renderReply, setServerBase } = await md();
    setServerBase('https://kelo.example.org');
    expect(renderReply(line)).toBe(`<p>${line}</p>`);
  });

  test('a server base that is no web address links nothing', async () => {
    const { renderReply, setServerBase } = await md();
    setServerBase('javascript:alert(1)//');
    expect(renderReply(`[[mindmap:${id}]]`)).toBe('<p>(mind map in your dashboard)</p>');
  });
});

describe('copy buttons', () => {
  async function block(writeText) {
    const { render, installCopyButtons } = await md();
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    installCopyButtons();
    document.body.innerHTML = render('```\nline one\nline two\n```');
    return document.querySelector('[data-copy-code]');
  }

  test('copies the block and says so for two seconds', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    const button = await block(writeText);
    button.click();
    await settle();
    expect(writeText).toHaveBeenCalledWith('line one\nline two');
    expect(button.textContent).toBe('Copied');
    vi.advanceTimersByTime(1999);
    expect(button.textContent).toBe('Copied');
    vi.advanceTimersByTime(1);
    expect(button.textContent).toBe('Copy code');
  });

  test('a refused clipboard asks the user to select the code', async () => {
    const button = await block(() => Promise.reject(new Error('denied')));
    button.click();
    await settle();
    expect(button.textContent).toBe('Select code to copy');
  });
});

describe('where a text being written can be cut', () => {
  const TEXTS = [
    'One paragraph\nstill going',
    'Para one.\n\nPara two is being',
    '- a\n- b\n\n1. c\n2. d\n\nAfter',
    '```js\nconst a = 1;\n\nconst b = 2;\n```\n\nAfter the code\n\nand more',
    '```\nopen fence\n\nstill code',
    '| a | b |\n| --- | --- |\n| 1 | 2 |\n\n# Heading\n\n> quote\n\ntail',
    '~~~\n```\n\n~~~\n\nend',
    'Windows lines\r\n\r\nnext\r\n',
  ];
  test.each(TEXTS)('rendering the two parts apart gives the whole: %j', async (text) => {
    const { blockBoundary, render } = await md();
    for (let from = 0, cut; ; from = cut) {
      cut = blockBoundary(text, from);
      expect(render(text.slice(0, cut)) + render(text.slice(cut))).toBe(render(text));
      if (cut === from) break;
    }
  });

  test('a cut never falls inside an open code block', async () => {
    const { blockBoundary } = await md();
    expect(blockBoundary('```\nopen fence\n\nstill code')).toBe(0);
    expect(blockBoundary('Para one.\n\nPara two')).toBe('Para one.\n\n'.length);
    expect(blockBoundary('a\n\nb\n\nc', 3)).toBe('a\n\nb\n\n'.length);
  });
});
