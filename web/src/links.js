// Web links open in the user's browser, never inside the app's own view.
import { api } from './bridge.js';
import { errorText } from './text.js';

let installed = false;

function webLink(event) {
  const target = event.target instanceof Element ? event.target : event.target?.parentElement;
  const link = target?.closest('a');
  const href = link?.getAttribute('href') ?? '';
  return href.startsWith('http://') || href.startsWith('https://') ? href : null;
}

// Installs the document listeners once. A failed open reaches `onError` as the user's text.
export function interceptLinks(onError) {
  if (installed) return;
  installed = true;
  const handle = (event) => {
    const href = webLink(event);
    if (href === null) return;
    event.preventDefault();
    if (event.type === 'click' || (event.type === 'auxclick' && event.button === 1)) {
      api.openUrl(href).catch((err) => onError?.(errorText(err)));
    }
  };
  document.addEventListener('click', handle);
  document.addEventListener('auxclick', handle);
}
