import { expect, test } from 'vitest';
import { load } from '../harness/page.js';

test.each([
  [{ labels: { gender: 'female', accent: 'british', descriptive: 'calm_and_warm', use_case: 'narration' } }, 'Female · British · Calm and warm'],
  [{ labels: { gender: 'male', use_case: 'social_media' } }, 'Male · Social media'],
  [{ labels: { accent: '  american ' } }, 'American'],
  [{ labels: {}, category: 'professional_clone' }, 'Professional clone'],
  [{ category: '' }, 'Voice'],
  [null, 'Voice'],
])('describe(%j) is %s', async (voice, expected) => {
  const { KeloVoicePicker } = await load('views/voice-picker.js');
  expect(KeloVoicePicker.describe(voice)).toBe(expected);
});

test('a mounted picker can be driven and destroyed', async () => {
  const { KeloVoicePicker } = await load('views/voice-picker.js');
  const element = document.createElement('div');
  element.innerHTML = '<p>old</p>';
  const handle = KeloVoicePicker.mount(element, {}, { keysPlace: 'Keys on the web dashboard' });
  handle.stop();
  handle.reload();
  handle.destroy();
  expect(element.innerHTML).toBe('');
});
