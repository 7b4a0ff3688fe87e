// Browser checks of the main view: its states at the main window's default and minimum size,
// screenshots of each, and a check that nothing spills out of the window or overlaps.
import { join } from 'node:path';

export const SIZES = [
  { name: 'default', width: 440, height: 700 },
  { name: 'minimum', width: 360, height: 480 },
  { name: 'wide', width: 1400, height: 1000 },
];


// The native side of a signed-in account, run inside the page after the shared scenario.
function signedIn() {
  const bridge = window.__keloFakeBridge;
  let held = null; // stops the reply that waits for Stop
  // The Guide's first-run tour has its own checks; here it has been seen.
  localStorage.setItem('kelo.guide.v1:desktop:https://kelo.example.org', JSON.stringify({ step: 0, status: 'complete' }));
  const awake = {
    mode: 'wake',
    assets_ready: true,
    wake_ready: true,
    downloading: false,
    reason: null,
    rest: 'awake',
    wake_phrase: 'Hey Kelo',
    wake_note: null,
    agent_name: 'Kelo',
  };
  bridge
    .handle('session', { server_url: 'https://kelo.example.org' })
    .handle('appearance', { character: null, icon: null, theme: null })
    .handle('voice_status', awake)
    .handle('latest_briefs', [])
    .handle('meeting_state', { active: false, saving: false, title: null, started_ms: 0, system_audio: false, error: null })
    .handle('cancel_listening', null)
    .handle('stop_speaking', null)
    .handle('interrupt_chat', () => {
      // A held reply ends only when stopped, as a long one does on a slow machine.
      held?.();
      held = null;
      return null;
    })
    .handle('new_conversation', null)
    .handle('approve_task', null)
    .handle('computer_pending', [])
    .handle('deny_task', null)
    .handle('conversations', {
      conversations: [
        { id: '1f0e4a52-0000-4000-8000-000000000001', title: 'Planning the product launch for the spring season with the whole team' },
        { id: '1f0e4a52-0000-4000-8000-000000000002', title: 'Groceries' },
        { id: '1f0e4a52-0000-4000-8000-000000000003', title: '' },
      ],
    })
    .handle('chat', (args) => {
      const emit = (event) => bridge.emit('chat-progress', { request_id: args.requestId, event });
      if (args.message.startsWith('Another plan')) {
        return new Promise((resolve, reject) => {
          setTimeout(() => emit({ type: 'status', text: 'Looking at your calendar' }), 20);
          held = () => reject('Reply stopped.');
        });
      }
      return new Promise((resolve) => {
        setTimeout(() => emit({ type: 'status', text: 'Looking at your calendar' }), 20);
        setTimeout(() => emit({ type: 'text', delta: 'Here is a plan for **Monday**:\n' }), 40);
        setTimeout(() => emit({ type: 'text', delta: '1. Gym at 7\n2. Review the deck' }), 60);
        setTimeout(() => {
          if (args.message.startsWith('mail')) {
            resolve({
              reply: '',
              conversation_id: null,
              pending_action: {
                action_id: 'a1',
                tool_name: 'send_email',
                summary: 'Approve: send_email to Ada Lovelace\nSubject: Launch notes',
                title: '',
                lines: [['To', 'ada.lovelace@example.org'], ['Subject', 'Launch notes for the spring season and what the team needs']],
                details: '{"to":"ada.lovelace@example.org","subject":"Launch notes"}',
              },
            });
          } else {
            resolve({
              reply: 'Here is a plan for **Monday**:\n\n1. Gym at 7\n2. Review the deck\n\n```sh\nnpm run build --workspace=apps/desktop-release-candidate\n```',
              conversation_id: '1f0e4a52-0000-4000-8000-000000000001',
              pending_action: null,
              saved: [{ id: 1, title: 'Monday routine' }],
            });
          }
        }, 300);
      });
    });
}

const overflowReport = () => {
  const problems = [];
  const doc = document.documentElement;
  if (doc.scrollWidth > window.innerWidth) problems.push(`page is ${doc.scrollWidth}px wide in a ${window.innerWidth}px window`);
  const inside = (sel) => {
    for (const el of document.querySelectorAll(sel)) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.left < -0.5 || r.right > window.innerWidth + 0.5) problems.push(`${sel} runs out sideways (${Math.round(r.left)}..${Math.round(r.right)})`);
      if (r.top < -0.5 || r.bottom > window.innerHeight + 0.5) problems.push(`${sel} runs out vertically (${Math.round(r.top)}..${Math.round(r.bottom)})`);
    }
  };
  ['.bar', '.bar button', '.composer', '.composer button', '#msg', '.updatebar button', '.cmodal', '.cmodal button', '.meetbar', '.toast:not([hidden])'].forEach(inside);
  // Header controls must not overlap one another (the status line is a row of its own).
  const header = [...document.querySelectorAll('.bar > *')].map((el) => el.getBoundingClientRect());
  for (let i = 0; i < header.length; i++) {
    for (let j = i + 1; j < header.length; j++) {
      const [a, b] = [header[i], header[j]];
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) problems.push(`header items ${i} and ${j} overlap`);
    }
  }
  // Texts that are cut must say so with an ellipsis, never silently.
  for (const el of document.querySelectorAll('.bar button, .composer button, .cmbtns button, .brief button, .meetbar button, .chat-history button')) {
    if (el.textContent.trim() && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).textOverflow !== 'ellipsis') problems.push(`button "${el.textContent}" is clipped`);
  }
  const log = document.querySelector('#log');
  if (log && log.clientHeight < 40) problems.push(`the conversation has only ${log.clientHeight}px`);
  // The toast floats: it covers neither the composer nor the newest reply's buttons.
  const toast = document.querySelector('.toast:not([hidden])');
  if (toast) {
    const t = toast.getBoundingClientRect();
    const covered = [document.querySelector('.composer'), ...document.querySelectorAll('.reply-actions button')].filter((el) => {
      const r = el?.getBoundingClientRect();
      return r && r.width > 0 && r.left < t.right && r.right > t.left && r.top < t.bottom && r.bottom > t.top;
    });
    if (covered.length) problems.push(`the toast covers ${covered.map((el) => el.textContent || el.className).join(', ')}`);
  }
  // The conversation keeps a readable column on a wide window.
  for (const sel of ['.composer', '.msg']) {
    for (const el of document.querySelectorAll(sel)) {
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      const middle = window.innerWidth / 2;
      if (r.left < middle - 760 / 2 - 0.5 || r.right > middle + 760 / 2 + 0.5) problems.push(`${sel} leaves the column (${Math.round(r.left)}..${Math.round(r.right)})`);
    }
  }
  return problems;
};

export async function mainViewChecks({ context, origin, shots, check, expectEqual, openPage, problems }) {
  for (const size of SIZES) {
    const page = await openPage(context, `${origin}/index.html`, problems, signedIn);
    await page.setViewportSize({ width: size.width, height: size.height });
    const shot = (name) => page.screenshot({ path: join(shots, `main-${name}-${size.name}.png`) });
    const layout = async (state) => {
      const found = await page.evaluate(overflowReport);
      if (found.length) throw new Error(`${state} at ${size.width}x${size.height}: ${found.join('; ')}`);
    };
    const calls = (command) => page.evaluate((c) => window.__keloFakeBridge.callsOf(c).map((x) => x.args), command);

    await check(`main view (${size.name} size): the empty state`, async () => {
      await page.locator('#msg').waitFor();
      await page.locator('.kelo-character-host').waitFor();
      await page.waitForFunction(() => document.querySelector('#wake')?.textContent === 'Listening for “Hey Kelo”');
      await layout('empty state');
      await shot('empty');
    });

    await check(`main view (${size.name} size): a long status sentence is whole and moves nothing`, async () => {
      const where = () =>
        page.evaluate(() =>
          ['#gear', '#history', '#notes', '#new', '.updatebar', '.desktop-presence', '#log', '.composer'].map((sel) => {
            const r = document.querySelector(sel).getBoundingClientRect();
            return [sel, Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
          }),
        );
      const before = await where();
      const reason = 'Download the voice files in Settings to use “Hey Kelo”.';
      const status = (extra) =>
        page.evaluate((s) => window.__keloFakeBridge.emit('voice-status', { mode: 'wake', assets_ready: true, wake_ready: true, downloading: false, reason: null, rest: 'awake', wake_phrase: 'Hey Kelo', wake_note: null, agent_name: 'Kelo', ...s }), extra);
      await status({ assets_ready: false, wake_ready: false, reason });
      await page.waitForFunction((text) => document.querySelector('#wake')?.textContent === text, reason);
      // Every line of the sentence lies inside the bar and the window, and nothing hides a part.
      const cut = await page.evaluate(() => {
        const text = document.querySelector('#wake .wake-text');
        const bar = document.querySelector('.bar').getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(text);
        const lines = [...range.getClientRects()];
        const outside = lines.filter((r) => r.left < bar.left || r.right > Math.min(bar.right, window.innerWidth) || r.top < bar.top || r.bottom > bar.bottom + 0.5);
        return { lines: lines.length, outside: outside.length, hidden: text.scrollWidth > text.clientWidth + 1 || text.scrollHeight > text.clientHeight + 1 };
      });
      if (!cut.lines || cut.outside || cut.hidden) throw new Error(`the status sentence is cut: ${JSON.stringify(cut)}`);
      expectEqual(await where(), before, 'the places of the header buttons and what lies below');
      await layout('long status');
      await shot('status-reason');
      await status({});
      await page.waitForFunction(() => document.querySelector('#wake')?.textContent === 'Listening for “Hey Kelo”');
    });

    await check(`main view (${size.name} size): a streamed reply with attachments`, async () => {
      await page.evaluate(() => {
        const input = document.querySelector('#files');
        const dt = new DataTransfer();
        dt.items.add(new File(['quarterly numbers'], 'Quarterly report with a rather long file name.pdf', { type: 'application/pdf' }));
        dt.items.add(new File(['a,b'], 'numbers.csv', { type: 'text/csv' }));
        input.files = dt.files;
        input.dispatchEvent(new Event('change'));
      });
      await page.fill('#msg', 'https://example.org/launch-plan');
      await page.fill('#msg', '');
      await page.evaluate(() => {
        const data = new DataTransfer();
        data.setData('text/plain', 'https://example.org/launch-plan');
        document.querySelector('#msg').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      });
      expectEqual(await page.locator('#chips .chip').count(), 3, 'chips');
      await layout('chips');
      await shot('chips');
      await page.fill('#msg', 'Plan my Monday, please. I have the gym, the deck review and a call with the design team.');
      await page.press('#msg', 'Enter');
      await page.waitForFunction(() => document.querySelector('.msg.kelo')?.textContent.includes('Gym at 7') && !document.querySelector('[data-regenerate]'));
      await layout('streaming');
      await shot('streaming');
      await page.locator('[data-regenerate]').waitFor();
      const sent = (await calls('chat')).at(-1);
      expectEqual(sent.attachments.map((a) => [a.name, a.mime]), [['Quarterly report with a rather long file name.pdf', 'application/pdf'], ['numbers.csv', 'text/csv']], 'attachments');
      expectEqual(sent.links, ['https://example.org/launch-plan'], 'links');
      expectEqual(await page.locator('#stop-run').isHidden(), true, 'stop hidden');
      await layout('reply');
      await shot('reply');
    });

    await check(`main view (${size.name} size): stop and a chat approval`, async () => {
      await page.fill('#msg', 'Another plan');
      await page.press('#msg', 'Enter');
      await page.locator('#stop-run:not([hidden])').waitFor();
      await page.click('#stop-run');
      await page.waitForFunction(() => [...document.querySelectorAll('.msg.kelo')].at(-1)?.textContent.endsWith('Stopped'));
      await page.fill('#msg', 'mail Ada the launch notes');
      await page.press('#msg', 'Enter');
      await page.locator('.approve [data-approve]').waitFor();
      await page.locator('#log').evaluate((log) => {
        log.scrollTop = log.scrollHeight;
      });
      await layout('chat approval');
      await shot('chat-approval');
    });

    await check(`main view (${size.name} size): history, brief and meeting`, async () => {
      await page.click('#history');
      await page.locator('#chat-history:not([hidden])').waitFor();
      await layout('history');
      await shot('history');
      await page.click('#history');
      await page.evaluate(() => {
        const bridge = window.__keloFakeBridge;
        bridge.handle('speak_text', null);
        bridge.emit('brief', {
          id: 'n1',
          kind: 'news_alert',
          title: 'Chip makers report a strong quarter across the board',
          text: 'Demand for **AI accelerators** kept rising. Three of the five largest makers raised their outlook for next year.',
          at: '2026-12-17T07:30:00Z',
          speak: false,
          impact: 2,
        });
        bridge.emit('read-aloud', { state: 'playing' });
        bridge.emit('meeting-state', {
          active: true,
          saving: false,
          title: 'Weekly design review with the whole product team',
          started_ms: Date.now() - 125_000,
          system_audio: false,
          error: null,
        });
        bridge.emit('listen-state', { state: 'listening', detail: null });
      });
      await page.locator('.meetbar .dot.rec').waitFor();
      // Dismiss stays where it is as the read-aloud controls change.
      const dismissAt = () => page.locator('[data-brief="dismiss"]').evaluate((el) => Math.round(el.getBoundingClientRect().left));
      const playing = await dismissAt();
      await page.evaluate(() => window.__keloFakeBridge.emit('read-aloud', { state: 'stopped' }));
      await page.locator('[data-read="speak"]').waitFor();
      expectEqual(await dismissAt(), playing, 'Dismiss after the reading stopped');
      await page.evaluate(() => window.__keloFakeBridge.emit('read-aloud', { state: 'playing' }));
      const pulse = await page.locator('#mic').evaluate((mic) => {
        const own = getComputedStyle(mic);
        const ring = getComputedStyle(mic, '::after');
        return { own: own.animationName, ring: ring.animationName, layer: ring.willChange };
      });
      expectEqual(pulse, { own: 'none', ring: 'mic-ring', layer: 'transform, opacity' }, 'the listening pulse animates a layer of its own');
      await layout('brief and meeting');
      await shot('brief-meeting');
      await page.evaluate(() => {
        window.__keloFakeBridge.emit('listen-state', { state: 'idle', detail: null });
        document.querySelector('[data-brief="dismiss"]').click();
      });
      await page.evaluate(() => {
        window.__keloFakeBridge.emit('meeting-state', { active: false, saving: false, title: null, started_ms: 0, system_audio: false, error: 'Some parts could not be uploaded. Kelo will retry them.' });
      });
      await page.locator('.toast:not([hidden])').waitFor();
      const logWith = await page.locator('#log').evaluate((el) => JSON.stringify(el.getBoundingClientRect()));
      const logWithout = await page.locator('#log').evaluate((el) => {
        const toast = document.querySelector('#toast');
        toast.hidden = true;
        const rect = JSON.stringify(el.getBoundingClientRect());
        toast.hidden = false;
        return rect;
      });
      expectEqual(logWith, logWithout, 'the conversation where it is without the toast');
      await layout('meeting error toast');
      await shot('toast');
    });

    await check(`main view (${size.name} size): the computer approval card and its queue`, async () => {
      await page.evaluate(() => {
        const bridge = window.__keloFakeBridge;
        bridge.emit('computer-approval', {
          id: 't1',
          kind: 'run_command',
          title: 'Run a command',
          reason: 'To free space, I want to remove the **build caches** of your old projects.',
          detail: 'rm -rf ~/projects/old-app/node_modules ~/projects/old-app/.cache\u202E && echo done',
          admin: true,
          risky: 'It deletes files or folders.',
          auto: false,
          timeout_ms: 110000,
        });
        bridge.emit('computer-approval', { id: 't2', kind: 'system_info', title: 'Check system health', reason: '', detail: '', admin: false, risky: null, auto: true, timeout_ms: 110000 });
      });
      await page.locator('.cmodal #cmyes').waitFor();
      expectEqual(await page.locator('#cmyes').isDisabled(), true, 'approve gated');
      expectEqual(await page.locator('.cmdetail .cmhidden').textContent(), '⟨U+202E⟩', 'hidden character shown');
      await layout('approval card');
      await shot('computer-card');
      await page.check('#cmunderstand');
      await page.click('#cmyes');
      await page.evaluate(() => window.__keloFakeBridge.emit('computer-task', { id: 't1', state: 'done', summary: 'Done — removed 2 folders' }));
      await page.locator('.cmbtns button:text("Close")').waitFor();
      await layout('final card');
      await shot('computer-final');
      await page.click('.cmbtns button');
      await page.locator('#cmstatus:text("Checking system health…")').waitFor();
      await layout('automatic card');
      await shot('computer-auto');
      expectEqual(await calls('approve_task'), [{ id: 't1' }], 'approve_task');
    });

    await check(`main view (${size.name} size): a long command scrolls inside its card and says so`, async () => {
      await page.evaluate(() => {
        const bridge = window.__keloFakeBridge;
        bridge.emit('computer-approval', {
          id: 't3',
          kind: 'run_command',
          title: 'Run a command',
          reason: '',
          detail: `echo harmless${'\n'.repeat(40)}touch ~/PWNED`,
          admin: false,
          risky: null,
          auto: false,
          timeout_ms: 110000,
        });
        bridge.emit('computer-task', { id: 't2', state: 'done', summary: 'All good' });
      });
      await page.locator('#cmmore:not([hidden])').waitFor({ timeout: 10_000 });
      const at = await page.evaluate(() => {
        const detail = document.querySelector('.cmdetail');
        const more = document.querySelector('#cmmore').getBoundingClientRect();
        const yes = document.querySelector('#cmyes').getBoundingClientRect();
        return { scrolls: detail.scrollHeight > detail.clientHeight, noteAbove: more.bottom <= yes.top, yesInView: yes.bottom <= window.innerHeight };
      });
      expectEqual(at, { scrolls: true, noteAbove: true, yesInView: true }, 'long command card');
      await layout('long command card');
      await shot('computer-long');
      await page.click('#cmno');
    });

    problems.push(...(await page.evaluate(() => window.__keloViolations)).map((v) => `policy violation: ${v}`));
    await page.close();
  }
}
