// A scriptable stand-in for the native side of the window shell's page API. The page gets the real
// page API script of the GTK backend (src/platform/gtk/page_api.js), put in at document start as
// the backend puts it; only the web view's message channel below it is ours: every message the
// page API posts reaches the test, which answers calls, keeps the page's event listeners as the
// window shell's event commands do, and sends events and answers back through the page API's
// receiver, as the backend does.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const PAGE_API = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "src",
                           "platform", "gtk", "page_api.js");

export class DesktopBridge {
  constructor(page) {
    this.page = page;
    this.calls = []; // every call as {command, args}, in order
    this.handlers = new Map(); // command → async (args, call) => value (a throw rejects)
    this.listeners = new Map(); // event → Set of handler ids of the current document
    this.waiters = [];
    page.on("framenavigated", (frame) => {
      if (frame === page.mainFrame()) this.listeners.clear();
    });
  }

  // Puts the page API into every document of `page`; answers come from `on` handlers.
  static async install(page) {
    const bridge = new DesktopBridge(page);
    await page.exposeBinding("__pelmoraNativePost", (_source, text) => {
      // Answered on a later turn, never inside the page's postMessage.
      setImmediate(() => bridge.#received(text));
    });
    // The message channel the page API looks for, then the page API itself, as one script that
    // the browser runs before each document of the page.
    const channel = `Object.defineProperty(window, "webkit", { value: Object.freeze({
      messageHandlers: Object.freeze({ pelmora: Object.freeze({
        postMessage: (text) => window.__pelmoraNativePost(text) }) }) }) });`;
    await page.addInitScript({ content: channel + "\n" + (await readFile(PAGE_API, "utf8")) });
    return bridge;
  }

  // The application's own commands (not the window shell's event commands), in call order.
  commands() {
    return this.calls.filter((c) => !c.command.startsWith("plugin:")).map((c) => c.command);
  }

  on(command, handler) {
    this.handlers.set(command, handler);
  }

  // Resolves once the page has made `count` calls of `command`.
  waitForCall(command, count = 1) {
    return new Promise((resolve) => {
      const check = () => {
        const made = this.calls.filter((c) => c.command === command);
        if (made.length >= count) {
          resolve(made[count - 1]);
          return true;
        }
        return false;
      };
      if (!check()) this.waiters.push(check);
    });
  }

  // Sends an event to the listeners the page registered for it, as App::emit does.
  async emit(event, payload) {
    const handlers = [...(this.listeners.get(event) ?? [])];
    if (!handlers.length) return;
    await this.#deliver({ kind: "event", event, handlers, payload });
  }

  async #deliver(message) {
    await this.page.evaluate((m) => window.__PELMORA__.__receive(m), message);
  }

  async #received(text) {
    const { id, command, args } = JSON.parse(text);
    const call = { command, args };
    this.calls.push(call);
    this.waiters = this.waiters.filter((check) => !check());
    let ok = true;
    let value = null;
    try {
      value = await this.#answer(call);
    } catch (error) {
      ok = false;
      value = typeof error === "string" ? error : String(error?.message ?? error);
    }
    await this.#deliver({ kind: "answer", id, ok, value: value ?? null }).catch(() => {});
  }

  async #answer({ command, args }) {
    if (command === "plugin:event|listen") {
      if (!this.listeners.has(args.event)) this.listeners.set(args.event, new Set());
      this.listeners.get(args.event).add(args.handler);
      return args.handler;
    }
    if (command === "plugin:event|unlisten") {
      this.listeners.get(args.event)?.delete(args.eventId);
      return null;
    }
    const handler = this.handlers.get(command);
    if (!handler) throw `unknown command "${command}"`;
    return handler(args, this);
  }
}
