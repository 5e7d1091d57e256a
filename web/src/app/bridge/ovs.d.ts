// The one global that the desktop shell injects into the player page (asset
// origin only, at document start). Nothing but the native bridge client
// (bridge/native.ts) may touch it.

/** Request options of a command call. */
export interface OvsInvokeOptions {
  /** Extra request headers; `save_bytes` sends "x-name" (URI-encoded file name). */
  headers?: Record<string, string>;
}

/** Options of the native open dialog. */
export interface OvsOpenOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
}

/** Options of the native message box. */
export interface OvsMessageOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
}

/** One event of the web view's native drag-and-drop stream. */
export interface OvsDragDropEvent {
  type: 'enter' | 'over' | 'drop' | 'leave';
  /** Local paths of the dragged files (empty for "leave"). */
  paths: string[];
}

export interface OvsBridge {
  /**
   * Calls a native command. `args` is a JSON object, or raw bytes for
   * `save_bytes` and `push_chunk`. Resolves with the command's JSON answer,
   * rejects with its error text (a string).
   */
  invoke(cmd: string, args?: Record<string, unknown> | Uint8Array, options?: OvsInvokeOptions): Promise<unknown>;
  /** Subscribes to a native event; the callback gets the event's payload. Returns the unlisten function. */
  listen(event: string, cb: (payload: unknown) => void): () => void;
  /** The native open dialog: a path, a list of paths, or null when dismissed. */
  open(options: OvsOpenOptions): Promise<string | string[] | null>;
  /** Native message boxes are not open to the page: the promise always rejects. The page
   *  shows its own dialogs (ui/dialogs). */
  message(text: string, options?: OvsMessageOptions): Promise<never>;
  /** Subscribes to the drag-and-drop stream of the current web view. Returns the unsubscribe function. */
  onDragDrop(cb: (event: OvsDragDropEvent) => void): () => void;
}

declare global {
  interface Window {
    __OVS__?: OvsBridge;
  }
}
