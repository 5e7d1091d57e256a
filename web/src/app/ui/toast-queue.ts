// The toast queue, free of the DOM: what is shown, what waits, and when a
// toast hides. The view (ui/toast.ts) draws it.

export interface ToastSpec {
  message: string;
  actionLabel?: string;
  action?: () => void;
  urgent?: boolean;
  sticky?: boolean;
}

export interface ShownToast extends ToastSpec {
  /** Whether the close button shows: an action that is not sticky. */
  closable: boolean;
  seq: number;
}

export interface ToastView {
  show(t: ShownToast): void;
  hide(): void;
  /** Pointer over the toast or focus inside it: it must not hide now. */
  held(): boolean;
}

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
}

export const TOAST_MS = 3500;
export const TOAST_ACTION_MS = 10000;
export const TOAST_RECHECK_MS = 2500;
export const TOAST_NEXT_MS = 300;
export const TOAST_QUEUE_MAX = 5;

const hasAction = (t: ToastSpec): boolean => typeof t.action === 'function' && !!t.actionLabel;

export class ToastQueue {
  private shown: ShownToast | null = null;
  private waiting: ToastSpec[] = [];
  private hideTimer: unknown = null;
  private nextTimer: unknown = null;
  private seq = 0;

  constructor(
    private readonly view: ToastView,
    private readonly clock: Clock = globalThis,
  ) {}

  get current(): ShownToast | null {
    return this.shown;
  }

  get queued(): readonly ToastSpec[] {
    return this.waiting;
  }

  push(spec: ToastSpec): void {
    const actionable = hasAction(spec);
    const shownActionable = this.shown !== null && hasAction(this.shown);
    if (actionable && shownActionable && !spec.urgent) {
      if (this.waiting.length < TOAST_QUEUE_MAX) this.waiting.push(spec);
      return;
    }
    if (this.shown && shownActionable) this.requeueFront(this.shown);
    this.display(spec);
  }

  /** The toast's action was pressed. */
  act(): void {
    const t = this.shown;
    if (!t) return;
    this.dismiss(TOAST_NEXT_MS);
    try {
      t.action?.();
    } catch (e) {
      console.error('toast action failed', e);
    }
  }

  /** The close button was pressed. */
  close(): void {
    if (this.shown) this.dismiss(TOAST_NEXT_MS);
  }

  /** Withdraws the toasts with this message, shown or waiting; the next waiting one follows. */
  drop(message: string): void {
    this.waiting = this.waiting.filter((w) => w.message !== message);
    if (this.shown?.message === message) this.dismiss(0);
  }

  /** Drops every toast (shown and queued). */
  clear(): void {
    this.waiting = [];
    this.stopTimers();
    if (this.shown) {
      this.shown = null;
      this.view.hide();
    }
  }

  private requeueFront(t: ToastSpec): void {
    this.waiting.unshift(t);
    if (this.waiting.length > TOAST_QUEUE_MAX) this.waiting.length = TOAST_QUEUE_MAX;
  }

  private stopTimers(): void {
    if (this.hideTimer !== null) this.clock.clearTimeout(this.hideTimer);
    if (this.nextTimer !== null) this.clock.clearTimeout(this.nextTimer);
    this.hideTimer = this.nextTimer = null;
  }

  private display(spec: ToastSpec): void {
    this.stopTimers();
    const actionable = hasAction(spec);
    const t: ShownToast = { ...spec, closable: actionable && !spec.sticky, seq: ++this.seq };
    this.shown = t;
    this.view.show(t);
    if (actionable && spec.sticky) return;
    this.hideTimer = this.clock.setTimeout(() => this.expire(t.seq), actionable ? TOAST_ACTION_MS : TOAST_MS);
  }

  private expire(seq: number): void {
    this.hideTimer = null;
    if (!this.shown || this.shown.seq !== seq) return;
    if (this.view.held()) {
      this.hideTimer = this.clock.setTimeout(() => this.expire(seq), TOAST_RECHECK_MS);
      return;
    }
    this.dismiss(0);
  }

  private dismiss(nextDelay: number): void {
    this.stopTimers();
    this.shown = null;
    this.view.hide();
    if (this.waiting.length === 0) return;
    const showNext = (): void => {
      this.nextTimer = null;
      if (this.shown) return;
      const n = this.waiting.shift();
      if (n) this.display(n);
    };
    if (nextDelay > 0) this.nextTimer = this.clock.setTimeout(showNext, nextDelay);
    else showNext();
  }
}
