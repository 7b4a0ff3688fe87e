// What both kinds of character take from the pointer: the window's pointer position (not for
// touch) as a look target, hovering over the character, and clicks that poke it.
import { useEffect, useRef } from 'react';

import { characterBus } from '../presence.js';

export const CLICK_SLOP = 5;

export function pointerToTarget(clientX, clientY, width = window.innerWidth, height = window.innerHeight) {
  return { x: (clientX / (width || 1)) * 2 - 1, y: 1 - (clientY / (height || 1)) * 2 };
}

// `delta` is how far the pointer moved between press and release, in pixels.
export function isPoke(delta, inspect) {
  return !inspect && Number(delta) < CLICK_SLOP;
}

export function usePointerInput({ onPointer, onHover, onPoke, inspect }) {
  const latest = useRef(null);
  latest.current = { onPointer, onHover, onPoke, inspect };

  useEffect(() => {
    const move = (event) => {
      if (event.pointerType === 'touch') return;
      const { x, y } = pointerToTarget(event.clientX, event.clientY);
      latest.current.onPointer?.(x, y);
    };
    window.addEventListener('pointermove', move, { passive: true });
    return () => window.removeEventListener('pointermove', move, { passive: true });
  }, []);

  return {
    onPointerOver(event) {
      event.stopPropagation();
      latest.current.onHover?.(true);
    },
    onPointerOut(event) {
      event.stopPropagation();
      latest.current.onHover?.(false);
    },
    onClick(event) {
      if (!isPoke(event.delta, latest.current.inspect)) return;
      event.stopPropagation();
      latest.current.onPoke?.();
    },
  };
}

// A character's state `st` follows the page's messages (look, poke, speech level) and the
// pointer (look, hover, poke); every change wakes the frame driver. Both kinds of character
// use it; it returns the pointer handlers for the character's group.
export function useCharacterInput(st, driver, poke, inspect) {
  useEffect(
    () =>
      characterBus.subscribe((message) => {
        if (message.type === 'look') {
          st.pointer = { x: Number(message.x) || 0, y: Number(message.y) || 0, at: st.t };
          driver?.wake();
        } else if (message.type === 'poke') poke();
        else if (message.type === 'audio') st.amplitude = message.amplitude;
      }),
    [st, driver],
  );

  return usePointerInput({
    onPointer: (x, y) => {
      st.pointer = { x, y, at: st.t };
      driver?.wake();
    },
    onHover: (hovered) => {
      st.hovered = hovered;
      driver?.wake();
    },
    onPoke: poke,
    inspect,
  });
}
