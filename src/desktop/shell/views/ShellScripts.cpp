/*
 * Builds the JavaScript that ties the web page to the app. Two script worlds share the document
 * but not their globals: the page's own, where pageContract gives site code its message handlers,
 * and an isolated one, where isolatedBridge holds the web channel to the native side. Page
 * messages cross between them as a DOM event that the isolated world checks and forwards. The
 * scripts from chrome and call use window.__movraPost and window.__movraAnswer, so isolatedBridge
 * must have run in their world first. The two body functions are meant to be wrapped by call.
 */
#include "desktop/shell/views/ShellScripts.h"

#include "desktop/shell/ShellPageMessages.h"

#include <QFile>

namespace ShellScripts {

// A message is JSON twice over: the body becomes a text, then name and text become the event's
// detail. Posting 'refresh' to movraDesktopIdentity sends ["movraDesktopIdentity","\"refresh\""],
// so a receiver must parse the text again. An undefined body is sent as null, while one that JSON
// cannot express, such as a function or a cyclic object, is dropped silently. The history wrappers
// call the original first: the refresh then goes out with the new address in place, and not at all
// if the original throws.
QString pageContract()
{
    // The first test leaves an existing webkit.messageHandlers alone and keeps a second run from
    // wrapping history and window.open twice. The early return for missing media types comes last,
    // so it skips only the capture part. There, a stream with two audio tracks gives one report of
    // true, stopping one track gives none, and stopping the other gives false. The stop method is
    // wrapped because a track stopped by script fires no ended event, and clones are followed
    // because they stay live after their original stops.
    return QStringLiteral(R"JS((() => {
  if (window.webkit && window.webkit.messageHandlers) return;
  const send = (name, text) =>
    document.dispatchEvent(new CustomEvent('movra-desktop-message', { detail: JSON.stringify([name, text]) }));
  const handler = (name) => Object.freeze({ postMessage(body) {
    let text;
    try { text = JSON.stringify(body === undefined ? null : body); } catch (e) { return; }
    if (typeof text !== 'string') return;
    send(name, text);
  } });
  const handlers = Object.freeze({
    movraDesktopConnection: handler('movraDesktopConnection'),
    movraDesktopIdentity: handler('movraDesktopIdentity'),
    movraDesktopChrome: handler('movraDesktopChrome'),
  });
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: handlers }),
                                            configurable: false, writable: false, enumerable: false });
  const refresh = () => handlers.movraDesktopIdentity.postMessage('refresh');
  for (const name of ['pushState', 'replaceState']) {
    const replaced = history[name];
    history[name] = function (...args) { const result = replaced.apply(this, args); refresh(); return result; };
  }
  window.addEventListener('popstate', refresh);
  // A pop-up onto the sign-in paths opens only on the home document's own
  // word, given just before the engine asks (a frame of another origin cannot
  // reach this function): the address, and only while the person's activation
  // lets the window open, so that no word outlives a refused window.
  const openWindow = window.open;
  window.open = function (...args) {
    try {
      const url = args[0];
      if (url !== undefined && String(url) !== '' && navigator.userActivation && navigator.userActivation.isActive) {
        send('movraDesktopOpen', JSON.stringify(new URL(String(url), document.baseURI).href));
      }
    } catch (e) {}
    return openWindow.apply(this, args);
  };

  // Microphone capture: the engine tells the app nothing about live capture,
  // so the tracks this document obtains are followed here and only changes of
  // "any audio track live" are reported. The app's close asks the person
  // while they are; a window that closes anyway ends them.
  if (typeof MediaStreamTrack !== 'function' || typeof MediaDevices !== 'function') return;
  const live = new Set();
  let reported = false;
  const report = () => {
    const audio = live.size > 0;
    if (audio === reported) return;
    reported = audio;
    send('movraDesktopCapture', JSON.stringify({ audio }));
  };
  const stopTrack = MediaStreamTrack.prototype.stop;
  const follow = (track) => {
    if (!track || track.kind !== 'audio' || track.readyState === 'ended' || live.has(track)) return;
    live.add(track);
    track.addEventListener('ended', () => { if (live.delete(track)) report(); });
  };
  const followStream = (stream) => {
    if (stream && typeof stream.getAudioTracks === 'function') stream.getAudioTracks().forEach(follow);
    report();
    return stream;
  };
  const wrap = (owner, name, make) => {
    const original = owner && owner[name];
    if (typeof original === 'function') owner[name] = make(original);
  };
  wrap(MediaDevices.prototype, 'getUserMedia', (original) => function (...args) {
    return original.apply(this, args).then(followStream);
  });
  wrap(Navigator.prototype, 'webkitGetUserMedia', (original) => function (constraints, success, failure) {
    return original.call(this, constraints, (stream) => { followStream(stream); if (success) success(stream); }, failure);
  });
  MediaStreamTrack.prototype.stop = function () {
    stopTrack.call(this);
    if (live.delete(this)) report();
  };
  wrap(MediaStreamTrack.prototype, 'clone', (original) => function () {
    const copy = original.call(this);
    if (live.has(this)) { follow(copy); report(); }
    return copy;
  });
  wrap(MediaStream.prototype, 'clone', (original) => function () {
    const copy = original.call(this);
    if (this.getAudioTracks().some((track) => live.has(track))) followStream(copy);
    return copy;
  });
  document.addEventListener('movra-desktop-capture-stop', () => {
    for (const track of live) stopTrack.call(track);
    live.clear();
    report();
  });
})();)JS");
}

// Messages posted before the channel is ready wait in a queue of at most 256 and then go out in
// order, so the document's start message stays first. Further ones are dropped. The two ways
// across treat oversize text differently: post discards it, since nobody waits for a message,
// while __movraAnswer sends a failure, so that the call in ShellPageCalls ends at once instead of
// at its deadline. The origin sent with each message is read here from location, not taken from
// the page's event.
QString isolatedBridge()
{
    // The library has to stand ahead of the script, which constructs the QWebChannel that this
    // file defines.
    QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString library;
    if (channel.open(QIODevice::ReadOnly)) library = QString::fromUtf8(channel.readAll());
    // Take a click on a link to /b. The click adds /b to started and posts movraDesktopSource, and
    // the navigate event for the same address only joins the list. The zero timeout runs after all
    // listeners: if neither event was cancelled and the page is still at its old address,
    // movraDesktopSourceTaken follows, otherwise movraDesktopSourceDropped. The entry is removed
    // before that, so a later click on /b counts as a new action. Listening in the capture phase
    // puts the report ahead of page handlers on inner elements. Clicks made by script are not
    // trusted and are skipped.
    return library + QStringLiteral(R"JS(
(() => {
  const maxText = 262144;
  let bridge = null;
  const waiting = [];
  const later = (action) => { if (bridge) action(bridge); else if (waiting.length < 256) waiting.push(action); };
  const post = (name, text) => {
    if (typeof name !== 'string' || typeof text !== 'string' || text.length > maxText) return;
    const origin = location.origin;
    later((b) => b.post(name, origin, text));
  };
  const ownNames = ['movraDesktopDocument', 'movraDesktopSource', 'movraDesktopSourceTaken', 'movraDesktopSourceDropped'];
  document.addEventListener('movra-desktop-message', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string' || detail.length > maxText + 256) return;
    let parts;
    try { parts = JSON.parse(detail); } catch (e) { return; }
    if (!Array.isArray(parts) || parts.length !== 2) return;
    // The names this world speaks for itself are never the page's to use.
    if (ownNames.includes(parts[0])) return;
    post(parts[0], parts[1]);
  }, true);
  // The first message of every document, ahead of anything the page posts.
  post('movraDesktopDocument', '"start"');
  // The engine does not tell the app which frame started a navigation. This
  // world exists in the main frame only and sees only the engine's own
  // events: a link the person activated in this document, and a navigation
  // this document (or a frame of its own origin) started. A frame of another
  // origin produces neither, so the app asks for such a report before a
  // navigation may act with the home page's rights.
  // The report goes as the action starts, ahead of the window a link opens,
  // on which the app must decide at once. Whether the
  // action went on is known only once every listener had the event, the
  // page's own after this world's: then the report is taken, or dropped when
  // any listener cancelled it, and the app lets only a taken one vouch for a
  // navigation. A clicked link also starts a navigation: one action, one report.
  const started = new Map();
  const source = (address, event) => {
    if (typeof address !== 'string' || address.length === 0 || address.length > 8192) return;
    const events = started.get(address);
    if (events) {
      events.push(event);
      return;
    }
    started.set(address, [event]);
    post('movraDesktopSource', JSON.stringify(address));
    setTimeout(() => {
      // The document's own move within itself (a navigation it intercepted)
      // is no navigation the app will see either.
      const taken = started.get(address).every((e) => !e.defaultPrevented) && location.href !== address;
      started.delete(address);
      post(taken ? 'movraDesktopSourceTaken' : 'movraDesktopSourceDropped', JSON.stringify(address));
    }, 0);
  };
  addEventListener('click', (event) => {
    if (!event.isTrusted) return;
    for (const node of event.composedPath()) {
      if ((node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) && node.href) {
        source(node.href, event);
        return;
      }
    }
  }, true);
  if (window.navigation) {
    navigation.addEventListener('navigate', (event) => {
      if (event.isTrusted && event.destination) source(event.destination.url, event);
    });
  }
  window.__movraPost = post;
  // The channel parses whatever crosses it before the app can look at it, so
  // an oversize answer goes over only as a failure.
  window.__movraAnswer = (id, ok, text) => {
    let answer = String(text);
    if (answer.length > maxText) { ok = false; answer = 'response_too_large'; }
    later((b) => b.answer(String(id), !!ok, answer));
  };
  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.movraShell;
    for (const action of waiting.splice(0)) action(bridge);
  });
})();)JS");
}

// Makes room for the window controls in the home page's layout and keeps the native side told
// which parts of the header strip are interactive. On another origin the script does nothing, and
// the style element's id marks a document that already has it, so running it again adds no second
// set of observers. It posts once before it returns, which is why window.__movraPost must already
// exist.
QString chrome(const QString& homeOrigin)
{
    QString origin = homeOrigin;
    // The origin lands between double quotes in the script. Backslashes are escaped first: the
    // other way round, the backslash just added before a quote would itself be doubled and the
    // quote would end the string.
    origin.replace(QStringLiteral("\\"), QStringLiteral("\\\\")).replace(QStringLiteral("\""), QStringLiteral("\\\""));
    // Every change goes through schedule, which allows one publish per animation frame, and a text
    // equal to the last is not sent. The header height stays between 56 and 160: visible headers
    // ending at 72 and 200 give 72, because 200 is left out, and one ending at 40 gives 56. An
    // element is listed when it overlaps the strip from 0 to that height, up to 1024 of them. The
    // blocked flag tells that a visible dialog, menu or scrim is open, and the rectangles are sent
    // regardless.
    return QStringLiteral(R"JS((() => {
  if (location.origin !== "%1" || document.getElementById('movra-macos-window-chrome')) return;
  const style = document.createElement('style');
  style.id = 'movra-macos-window-chrome';
  const off = ':not([data-movra-macos-fullscreen="true"])';
  style.textContent = `
html { --movra-macos-controls: 92px; }
@media (min-width: 900px) {
  html${off} .mx-side { padding-top: 28px; }
  html${off} .mx-side__head { height: 30px; margin-left: 0; }
  html${off} .mx-side__toggle { top: 28px; }
  html${off} .mx-app .mx-side-reopen { top: 40px; }
  html${off} [data-ui="v2"].mx-app[data-side="collapsed"] { --mx-float-left: 80px; }
}
@media (max-width: 899.98px) {
  html${off} .mx-app[data-ui="v2"] .mx-top { padding-left: calc(var(--movra-macos-controls) + 8px); }
  html${off} .mx-app[data-detail="false"]:not([data-installed-header="true"]) .mx-doc > h1,
  html${off} .mx-app[data-detail="false"]:not([data-installed-header="true"]) .mx-mapview__head > h1,
  html${off} .mx-app[data-detail="false"]:not([data-installed-header="true"]) .mx-record__stage > h1 { padding-left: 80px; }
}
html .mx-auth { padding-top: max(40px, env(safe-area-inset-top, 0px)); }`;
  (document.head || document.documentElement).appendChild(style);
  const visible = (element) => {
    const rect = element.getBoundingClientRect();
    if (!(rect.width > 0 && rect.height > 0)) return false;
    const computed = getComputedStyle(element);
    return computed.visibility !== 'hidden' && computed.display !== 'none' && computed.pointerEvents !== 'none';
  };
  const blockers = 'dialog[open], [role="dialog"], [role="menu"], .mx-scrim, .mx-palette, .mobile-sheet-scrim';
  const interactive = 'a, button, input, textarea, select, label, summary, iframe, video, audio, [role="button"], '
    + '[role="tab"], [role="menuitem"], [role="combobox"], [contenteditable]:not([contenteditable="false"]), '
    + '[tabindex]:not([tabindex="-1"])';
  let last = '';
  let scheduled = false;
  // Observing an element delivers one notification at once, so only the
  // elements that joined the set are observed: observing them all again on
  // every publish would schedule the next publish, frame after frame.
  const resizeObserver = new ResizeObserver(() => schedule());
  let observed = new Set();
  const follow = (elements) => {
    const next = new Set(elements);
    for (const element of observed) if (!next.has(element)) resizeObserver.unobserve(element);
    for (const element of next) if (!observed.has(element)) resizeObserver.observe(element);
    observed = next;
  };
  const publish = () => {
    scheduled = false;
    const blocked = Array.from(document.querySelectorAll(blockers)).some(visible);
    const headers = Array.from(document.querySelectorAll('.mx-top, .mx-side__head')).filter(visible);
    let headerHeight = 56;
    const bottoms = headers.map((h) => h.getBoundingClientRect().bottom).filter((b) => b <= 160);
    if (bottoms.length) headerHeight = Math.min(160, Math.max(56, ...bottoms));
    const listed = Array.from(document.querySelectorAll(interactive)).filter(visible);
    const rects = [];
    for (const element of listed) {
      const r = element.getBoundingClientRect();
      if (r.bottom > 0 && r.top < headerHeight && rects.length < 1024) rects.push([r.x, r.y, r.width, r.height]);
    }
    follow([document.documentElement, ...headers, ...listed]);
    const message = { width: innerWidth, height: innerHeight, headerHeight, blocked, rects };
    const text = JSON.stringify(message);
    if (text === last) return;
    last = text;
    window.__movraPost('movraDesktopChrome', text);
  };
  const schedule = () => { if (!scheduled) { scheduled = true; requestAnimationFrame(publish); } };
  new MutationObserver(schedule).observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
  addEventListener('resize', schedule);
  addEventListener('scroll', schedule, true);
  if (document.fonts) {
    document.fonts.ready.then(schedule);
    document.fonts.addEventListener('loadingdone', schedule);
  }
  publish();
})();)JS")
        .arg(origin);
}

// Wraps body in an async function that sees args and readText, and reports its outcome under id. A
// returned value goes back as JSON, with undefined as null, and anything thrown goes back as a
// failure with its message. All three inputs are pasted in as code: body must be script text,
// argumentsJson valid JSON, and id free of quotes and backslashes, as the ids made by
// ShellPageCalls::run are. If __movraAnswer is absent nothing is sent, and only the caller's
// deadline ends the call.
QString call(const QString& id, const QString& argumentsJson, const QString& body)
{
    // One arg call fills all three places in a single pass, so a "%1" inside the arguments or the
    // body stays as it is. Chained calls would replace it. In readText the stream option holds
    // back a character split between two chunks until its remaining bytes arrive, and the last
    // decode flushes what is left.
    return QStringLiteral(R"JS((() => {
  const id = "%1";
  const answer = (ok, text) => { if (window.__movraAnswer) window.__movraAnswer(id, ok, text); };
  // A body as text of at most `limit` UTF-16 units. It reads no further than
  // the limit: a service that sends without end must not fill the page's
  // memory first.
  const readText = async (response, limit) => {
    if (!response.body) return '';
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    for (;;) {
      const { done, value } = await reader.read();
      text += done ? decoder.decode() : decoder.decode(value, { stream: true });
      if (text.length > limit) {
        reader.cancel().catch(() => {});
        throw new Error('response_too_large');
      }
      if (done) return text;
    }
  };
  (async (args) => { %3 })(%2).then(
    (result) => answer(true, JSON.stringify(result === undefined ? null : result)),
    (error) => answer(false, String(error && error.message || error)));
})();)JS")
        .arg(id, argumentsJson, body);
}

// The outcomes stay distinct for accountCheck: a refused request gives its status alone, a 200
// without a usable id gives a null account, and a failed, redirected, oversize or unparsable reply
// gives a null status. Nothing is thrown past the catch, so such failures still count as an
// answer. The fetch is aborted after 5 seconds, inside the 8 that ShellCallDeadlines allows by
// default.
QString accountCheckBody()
{
    return QStringLiteral(R"JS(
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 5000);
  try {
    const response = await fetch('/api/me', { credentials: 'same-origin', cache: 'no-store', redirect: 'error',
                                              signal: controller.signal });
    if (!response.ok) return { status: response.status };
    // No more than the app takes from a page at all; a longer account is no answer.
    const body = JSON.parse(await readText(response, %1));
    let account = null;
    if (body && typeof body.id === 'string') {
      const label = typeof body.email === 'string' ? body.email : typeof body.name === 'string' ? body.name : '';
      // More UTF-16 units than the app allows UTF-8 bytes can never be valid;
      // such an account is not sent at all.
      if (body.id.length <= 128 && label.length <= 512) account = { id: body.id, label };
    }
    return { status: response.status, account };
  } catch (e) {
    return { status: null };
  } finally {
    clearTimeout(timer);
  })JS")
        .arg(ShellPageMessages::maxMessageBytes);
}

// There is no catch here, unlike in the account check: a thrown error becomes a failed call, and
// bootstrapRequest passes its text on as a script failure. A reply with an error status is not
// thrown but returned with an empty text, so that the caller gets the status.
QString bootstrapRequestBody()
{
    // The origin is compared first, so neither the token nor the payload goes out from a page that
    // has moved on. A GET gets no body because fetch rejects one. The abort after 6 seconds comes
    // before the default deadline of 10.
    return QStringLiteral(R"JS(
  if (location.origin !== args.expectedOrigin) throw new Error('account_context_changed');
  const meta = document.querySelector('meta[name="csrf-token"]');
  const token = meta ? meta.getAttribute('content') : '';
  if (!token) throw new Error('account_context_unavailable');
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 6000);
  try {
    const headers = { 'x-movra-desktop-build': args.desktopBuild, 'content-type': 'application/json',
                      'x-csrf-token': token };
    if (args.path === '/api/desktop-receiver/policy') headers['x-movra-receiver-policy-version'] = '2';
    const init = { method: args.method, credentials: 'same-origin', cache: 'no-store', redirect: 'error',
                   headers, signal: controller.signal };
    if (args.method !== 'GET') init.body = args.payload;
    const response = await fetch(args.path, init);
    const text = response.ok ? await readText(response, %1) : '';
    return { status: response.status, text };
  } finally {
    clearTimeout(timer);
  })JS")
        .arg(ShellPageMessages::maxResponseBytes);
}

// The listener that pageContract installs does the stopping. A DOM event reaches it from either
// script world, and with no live track it changes and reports nothing.
QString stopCapture()
{
    return QStringLiteral("document.dispatchEvent(new CustomEvent('movra-desktop-capture-stop'));");
}

// Sets the attribute that chrome's style rules test: while it is "true", the rules that make room
// for the window controls no longer match. The resize event makes chrome measure the header again.
// Repeating the same value does nothing, so no needless resize reaches the page's own listeners.
QString fullscreenMarker(bool active)
{
    return QStringLiteral(R"JS((() => {
  const root = document.documentElement;
  const value = "%1";
  if (root.dataset.movraMacosFullscreen === value) return;
  root.dataset.movraMacosFullscreen = value;
  window.dispatchEvent(new Event('resize'));
})();)JS")
        .arg(active ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace ShellScripts
