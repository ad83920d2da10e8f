#pragma once
// The page's side of the bridge, injected at document start into the main frame.
#include <string_view>

namespace vz::shell {

// Installs window.__VZR_SHELL__ = { invoke(cmd, args), listen(event, cb), windowLabel, picture, surface }
// over the "vzr" script-message handler, and the hidden entry through which the shell delivers
// events.
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__VZR_SHELL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vzr;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const listeners = new Map();
  let nextId = 1;

  async function invoke(cmd, args) {
    if (!post) throw "Desktop shell bridge is not available";
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      throw "invalid arguments: " + (e && e.message ? e.message : String(e));
    }
    let reply;
    try {
      reply = await post(message);
    } catch (e) {
      throw e && e.message ? e.message : String(e);
    }
    const answer = JSON.parse(reply);
    if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
    return answer.ok;
  }

  async function listen(event, cb) {
    if (typeof cb !== "function") throw "listen needs a callback";
    const name = String(event);
    const id = nextId++;
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Map()));
    set.set(id, cb);
    try {
      await invoke("plugin:event|listen", { event: name, handler: id });
    } catch (e) {
      set.delete(id);
      throw e;
    }
    return () => {
      const s = listeners.get(name);
      if (s && s.delete(id)) invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
    };
  }

  function dispatch(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const cb of [...set.values()]) {
      try {
        cb(payload);
      } catch (e) {
        console.error("event handler failed:", e);
      }
    }
  }

  const seal = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  // The viewer's pictures in shared memory, where the web process extension maps them.
  function picture(since, sinceWidth, sinceHeight, rowsFrom, rowsTo) {
    const take = window.__vzrPicture;
    if (typeof take !== "function") return null;
    // Rows left out (NaN): every row.
    return take(since, sinceWidth, sinceHeight, rowsFrom === undefined ? NaN : rowsFrom, rowsTo === undefined ? NaN : rowsTo);
  }

  // The window paints the pictures itself where the canvas is (see picture.ts).
  function surface(place, drawn) {
    const ask = window.__vzrSurface;
    return typeof ask === "function" ? ask(place, drawn) === true : false;
  }

  seal("__VZR_SHELL__", Object.freeze({ invoke, listen, windowLabel: "main", picture, surface }));
  seal("__vzrDispatch", dispatch);
})();)JS";

}  // namespace vz::shell
