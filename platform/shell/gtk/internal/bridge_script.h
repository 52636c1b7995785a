// The page side of the command bridge, injected before the program's own
// scripts: `invoke` posts "<token>\n<id>\n<cmd>\n<args JSON>" to the "tavric"
// message handler (the window's token, put in for the mark; see
// bridge_message.h) and
// waits for `__reply(id, ok, value)`; `listen` keeps handlers that
// `__emit(event, payload)` calls; `plugins` holds the plug-ins' page APIs.
#pragma once

namespace platform::shell::gtk::internal {

// Where bridge_script puts the window's token.
inline constexpr const char* kBridgeTokenMark = "@TAVRIC_BRIDGE_TOKEN@";

inline constexpr const char* kBridgeScript = R"JS(
(() => {
  if (window.__TAVRIC__) return;
  const token = "@TAVRIC_BRIDGE_TOKEN@";
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const api = {
    // Where the plug-ins' page APIs attach themselves (page_api.h).
    plugins: {},
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        let text;
        try {
          text = JSON.stringify(args === undefined ? {} : args);
        } catch (e) {
          reject(`invalid args for command \`${cmd}\`: ${e}`);
          return;
        }
        pending.set(id, { resolve, reject });
        // One string crosses to the program faster than an object would.
        window.webkit.messageHandlers.tavric.postMessage(`${token}\n${id}\n${String(cmd)}\n${text}`);
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return Promise.resolve(() => listeners.get(name).delete(handler));
    },
    __reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    __emit(event, payload) {
      for (const handler of listeners.get(event) || []) {
        try { handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__TAVRIC__", { value: Object.freeze(api) });
})();
)JS";

// The bridge of every frame inside a window's page: its calls go to the
// "tavric-frame" handler, whose posts the shell takes as calls from a page
// of unknown origin ("null"), so the permission hook decides them as it
// decides any foreign page's, and the frame's promise gets the answer.
// Events never reach a frame; the plug-ins' page APIs are not put in.
inline constexpr const char* kFrameBridgeScript = R"JS(
(() => {
  if (window.top === window || window.__TAVRIC__) return;
  const handler = window.webkit.messageHandlers["tavric-frame"];
  const api = {
    plugins: {},
    invoke(cmd, args) {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(`invalid args for command \`${cmd}\`: ${e}`);
      }
      return handler.postMessage(`${String(cmd)}\n${text}`).then(
        (value) => JSON.parse(value),
        (error) => Promise.reject(error && error.message !== undefined ? error.message : String(error)));
    },
    listen() {
      return Promise.resolve(() => {});
    },
  };
  Object.defineProperty(window, "__TAVRIC__", { value: Object.freeze(api) });
})();
)JS";

}  // namespace platform::shell::gtk::internal
