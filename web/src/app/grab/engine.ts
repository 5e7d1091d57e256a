// The downloader program behind online video: its status, one install at a time,
// the daily update check, and the repairing call that installs the nightly build
// once per run when a failure looks like a downloader the sites have outgrown.
import { isBreakage } from './errors';

export interface EngineStatus {
  installed: boolean;
  version: string | null;
}

export interface EngineApi {
  status(): Promise<EngineStatus>;
  install(nightly: boolean): Promise<unknown>;
  needsUpdate(): Promise<boolean>;
}

export interface EngineOptions {
  now(): number;
  /** The stored time of the last install, update or update check (ms), or null. */
  getAt(): number | null;
  setAt(ms: number): void;
  /** Shows that the engine is being downloaded (not for quiet runs). */
  working?(): void;
}

export const DAY_MS = 86_400_000;
export const OLD_MS = 14 * DAY_MS;

const text = (e: unknown): string => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

export class Engine {
  private installing: Promise<unknown> | null = null;
  private ensuring: Promise<void> | null = null;
  private repaired = false;
  /** When the last automatic install (after "not-installed") began, or null. */
  lastAutoInstall: number | null = null;

  constructor(
    private readonly api: EngineApi,
    private readonly o: EngineOptions,
  ) {}

  /** The status; a failure counts as not installed. */
  async status(): Promise<EngineStatus> {
    try {
      return await this.api.status();
    } catch {
      return { installed: false, version: null };
    }
  }

  /** Installs (a running install is joined); stores the time on success. */
  install(nightly = false): Promise<unknown> {
    if (!this.installing) {
      this.installing = this.api.install(nightly).then(
        (v) => {
          this.installing = null;
          this.o.setAt(this.o.now());
          return v;
        },
        (e: unknown) => {
          this.installing = null;
          throw e;
        },
      );
    }
    return this.installing;
  }

  /** Makes sure the engine is there and, once a day, current (a call while one runs joins it). */
  ensure(quiet: boolean): Promise<void> {
    if (!this.ensuring) {
      this.ensuring = this.ensureOnce(quiet).finally(() => {
        this.ensuring = null;
      });
    }
    return this.ensuring;
  }

  private async ensureOnce(quiet: boolean): Promise<void> {
    const s = await this.status();
    if (s.installed) {
      const at = this.o.getAt();
      if (at === null || this.o.now() - at > DAY_MS) void this.updateInBackground();
      return;
    }
    if (!quiet) this.o.working?.();
    this.lastAutoInstall = this.o.now();
    try {
      await this.install(false);
    } catch (e) {
      throw 'install: ' + text(e);
    }
  }

  private async updateInBackground(): Promise<void> {
    try {
      if (await this.api.needsUpdate()) await this.install(false);
      this.o.setAt(this.o.now());
    } catch {
      /* the next check tries again */
    }
  }

  /** Whether the nightly repair happened in this run. */
  get repairDone(): boolean {
    return this.repaired;
  }

  /** Runs a downloader query; a breakage failure installs the nightly build once per run and asks again. */
  async repairing<T>(call: () => Promise<T>): Promise<T> {
    try {
      return await call();
    } catch (e0) {
      const first = text(e0);
      if (this.repaired || !isBreakage(first)) throw first;
      this.repaired = true;
      this.o.working?.();
      try {
        await this.install(true);
      } catch {
        this.repaired = false;
        throw first;
      }
      return await call();
    }
  }
}
