// The page of a build without the real interface: shows which window this is and what the
// native side answers to `session`.
const where = document.getElementById('where');
const session = document.getElementById('session');
const route = location.hash === '#overlay' || location.hash === '#splash' ? location.hash.slice(1) : 'main';
document.documentElement.dataset.window = route;
where.textContent = `This build has no interface yet (window: ${route}).`;

async function ask() {
  try {
    const answer = await window.__keloBridge.invoke('session', {});
    session.textContent = answer && answer.server_url
      ? `Signed in to ${answer.server_url}.`
      : 'Not signed in.';
  } catch (e) {
    session.textContent = `session: ${typeof e === 'string' ? e : 'Something went wrong.'}`;
  }
}
ask();
