// The fixture pages' driver: asks the fixture server for commands every 50 ms, applies them to
// the page, and acknowledges each one with the page's state after it.
//
// What it needs from the page:
//   <body data-speaking-class="…" data-mic-muted-label="…" data-mic-unmuted-label="…">
//   every tile: an element with data-tile and data-name (the participant's name); the element
//     that carries the speaking class inside it has data-speaking-target (else the tile does)
//   the microphone toggle: an element with data-mic (its aria-label is rewritten)
//   <template id="tile-template">: one tile, with __NAME__ and __SLUG__ where the name and a
//     slug of it (for identifiers) go
//   the tiles' container: an element with data-tiles
(() => {
  const params = new URLSearchParams(location.search);
  const channel = params.get('channel') || 'default';
  const body = document.body;
  const speakingClass = body.dataset.speakingClass;
  let after = 0;
  let muted = body.dataset.muted === 'true';

  const tiles = () => [...document.querySelectorAll('[data-tile]')];
  const tileNamed = (name) => tiles().find((t) => t.dataset.name === name);
  const speakingTarget = (tile) => tile.querySelector('[data-speaking-target]') || tile;
  const escapeHtml = (s) =>
    s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  const slug = (name) => name.toLowerCase().normalize('NFKD').replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');

  function state() {
    return {
      tiles: tiles().map((t) => t.dataset.name),
      speaking: tiles().filter((t) => speakingTarget(t).classList.contains(speakingClass)).map((t) => t.dataset.name),
      muted,
      title: document.title,
    };
  }

  function setMuted(value) {
    muted = value;
    const label = muted ? body.dataset.micMutedLabel : body.dataset.micUnmutedLabel;
    for (const button of document.querySelectorAll('[data-mic]')) button.setAttribute('aria-label', label);
  }

  function addTile(name) {
    const html = document
      .getElementById('tile-template')
      .innerHTML.replaceAll('__NAME__', escapeHtml(name))
      .replaceAll('__SLUG__', slug(name));
    document.querySelector('[data-tiles]').insertAdjacentHTML('beforeend', html.trim());
  }

  // Each command changes the page in one go, within one task, so that a reader sees the page
  // either before or after it.
  const commands = {
    // Exactly these participants carry the speaking class.
    speaking({ names }) {
      for (const tile of tiles()) speakingTarget(tile).classList.toggle(speakingClass, names.includes(tile.dataset.name));
    },
    // Every tile lights up at once, as a rendering glitch does.
    massFlip() {
      for (const tile of tiles()) speakingTarget(tile).classList.add(speakingClass);
    },
    mute({ muted: value }) {
      setMuted(value === undefined ? !muted : value);
    },
    addTile({ name }) {
      addTile(name);
    },
    removeTile({ name }) {
      tileNamed(name)?.remove();
    },
    title({ title }) {
      document.title = title;
    },
    // Closing works because the page is its tab's only history entry.
    close() {
      setTimeout(() => window.close(), 100);
    },
  };

  async function ack(seq, error) {
    await fetch(`/ack?channel=${encodeURIComponent(channel)}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ seq, error, state: state() }),
    });
  }

  async function poll() {
    try {
      const response = await fetch(`/commands?channel=${encodeURIComponent(channel)}&after=${after}`);
      for (const command of await response.json()) {
        after = command.seq;
        let error;
        try {
          if (!commands[command.op]) throw new Error(`unknown command ${command.op}`);
          commands[command.op](command);
        } catch (e) {
          error = String(e.message || e);
        }
        await ack(command.seq, error);
      }
    } catch {
      // The server may be gone for a moment (or for good, at the end of a test).
    }
    setTimeout(poll, 50);
  }

  setMuted(muted);
  poll();
})();
