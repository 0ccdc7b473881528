// The page side of the bridge, injected into the top frame of every window
// that shows the program's own pages.
//
// The page sees two globals: `__VARNIMOTH_DESKTOP__` (true) and
// `__VARNIMOTH__` with `invoke(name, args)` (a promise of the reply; raw
// bytes arrive as a Uint8Array, an error as the rejection value) and
// `listen(event, handler)` (returns a function that stops listening) and
// `windowLabel` (read-only: the label of the window the page is in, e.g.
// "main"; work that only one window may do, such as the web UI's start-up,
// checks it).
//
// Only the relay script, which runs in a script world of its own, can reach
// the shell's message handler; it takes calls from its own top page only
// (`event.source === window`), so a frame of another origin inside the page
// cannot make calls, and it reports the page's real address with each call.
#pragma once
#include <string>
#include <string_view>

#include "common/json.h"

namespace vdesk::shell {

// Name of the isolated script world of the relay and of the message handler.
inline constexpr std::string_view kBridgeWorld = "varnimoth-bridge";
inline constexpr std::string_view kBridgeHandler = "varnimoth";

// The page's world: the two globals. A function of the window's label; call
// it through page_bridge_script().
inline constexpr std::string_view kPageBridgeScript = R"JS((function (windowLabel) {
  'use strict';
  if (window.__VARNIMOTH__) return;
  var TAG = '__varnimothBridge';
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  function fromBase64(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  window.addEventListener('message', function (e) {
    if (e.source !== window) return;
    var m = e.data;
    if (!m || typeof m !== 'object') return;
    if (m[TAG] === 'reply') {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      var r;
      try { r = JSON.parse(m.reply); } catch (err) { p.reject(String(err)); return; }
      if (r.ok) p.resolve(typeof r.bytes === 'string' ? fromBase64(r.bytes) : r.value);
      else p.reject(r.error);
    } else if (m[TAG] === 'event') {
      var set = listeners.get(m.event);
      if (!set) return;
      var payload = JSON.parse(m.payload);
      Array.from(set).forEach(function (cb) {
        try { cb({ event: m.event, payload: payload }); } catch (err) { console.error(err); }
      });
    }
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var msg = { id: id, cmd: String(cmd) };
      msg[TAG] = 'call';
      try {
        if (args instanceof ArrayBuffer) msg.raw = toBase64(new Uint8Array(args));
        else if (ArrayBuffer.isView(args)) msg.raw = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
        else msg.args = JSON.stringify(args === undefined ? {} : args);
      } catch (err) { reject(String(err)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      window.postMessage(msg, '*');
    });
  }
  function listen(event, cb) {
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(cb);
    return function () { var set = listeners.get(name); if (set) set.delete(cb); };
  }
  Object.defineProperty(window, '__VARNIMOTH__', {
    value: Object.freeze({ invoke: invoke, listen: listen, windowLabel: String(windowLabel) })
  });
  Object.defineProperty(window, '__VARNIMOTH_DESKTOP__', { value: true });
}))JS";

// The page's script for the window labelled `label`; the label goes in as a
// JSON string, so no label can change what the script does.
inline std::string page_bridge_script(std::string_view label) {
  return std::string(kPageBridgeScript) + "(" + json::quote(label) + ");";
}

// The relay's world: page calls to the shell, replies back to the page.
inline constexpr std::string_view kRelayBridgeScript = R"JS((function () {
  'use strict';
  var TAG = '__varnimothBridge';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.varnimoth;
  if (!handler) return;
  function answer(id, reply) {
    var out = { id: id, reply: reply };
    out[TAG] = 'reply';
    window.postMessage(out, '*');
  }
  window.addEventListener('message', function (e) {
    if (e.source !== window) return;
    var m = e.data;
    if (!m || typeof m !== 'object' || m[TAG] !== 'call') return;
    var id = m.id;
    var call = { cmd: String(m.cmd), url: location.href };
    if (typeof m.raw === 'string') call.raw = m.raw; else call.args = String(m.args);
    handler.postMessage(JSON.stringify(call)).then(function (reply) { answer(id, String(reply)); }, function (err) {
      answer(id, JSON.stringify({ ok: false, error: String(err && err.message || err) }));
    });
  });
})();)JS";

}  // namespace vdesk::shell
