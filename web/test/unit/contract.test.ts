// The contract between the page's command declarations (bridge/commands.ts) and the
// native command table, read from the headless command host (`ovs-invoke --commands`):
// the same commands, the same argument keys with the same types and optionality, the
// same modes. Also run by CTest (PageContract) against the build it tests.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { COMMANDS, type CommandDecl } from '../../src/app/bridge/commands';
import { native } from '../../src/app/bridge/native';

interface NativeCommand {
  name: string;
  mode: 'sync' | 'async';
  args: { key: string; type: string; optional: boolean }[];
}

const REPO = join(__dirname, '..', '..', '..');

/** OVS_INVOKE, else the newest build/<dir>/ovs-invoke, else null. */
function findInvoke(): string | null {
  if (process.env.OVS_INVOKE) return process.env.OVS_INVOKE;
  let best: string | null = null;
  let bestTime = 0;
  let dirs: string[] = [];
  try {
    dirs = readdirSync(join(REPO, 'build'));
  } catch {
    return null;
  }
  for (const d of dirs) {
    const p = join(REPO, 'build', d, 'ovs-invoke');
    if (existsSync(p) && statSync(p).mtimeMs > bestTime) {
      best = p;
      bestTime = statSync(p).mtimeMs;
    }
  }
  return best;
}

const decls: Record<string, CommandDecl> = COMMANDS;
const pageArgs = (d: CommandDecl) =>
  Object.entries(d.args)
    .map(([k, t]) => (t.endsWith('?') ? `${k}:${t.slice(0, -1)}?` : `${k}:${t}`))
    .sort();
const nativeArgs = (c: NativeCommand) => c.args.map((a) => `${a.key}:${a.type}${a.optional ? '?' : ''}`).sort();

describe('page and native command contract', () => {
  it('every declared command has exactly one wrapper, and every wrapper a declaration', () => {
    expect(Object.keys(native).sort()).toEqual(Object.keys(COMMANDS).sort());
  });

  const host = findInvoke();
  it.skipIf(host === null)(`matches the native command table (${host ?? 'no build/<dir>/ovs-invoke: skipped'})`, () => {
    const run = spawnSync(host!, ['--commands'], { encoding: 'utf8' });
    expect(run.status, run.stderr).toBe(0);
    const table = JSON.parse(run.stdout) as NativeCommand[];
    expect(table.length).toBeGreaterThan(0);
    const problems: string[] = [];
    const nativeNames = new Set(table.map((c) => c.name));
    for (const c of table) {
      const d = decls[c.name];
      if (!d) {
        problems.push(`${c.name}: native command without a page declaration`);
        continue;
      }
      if (d.pending) problems.push(`${c.name}: built natively but still marked pending on the page`);
      if (d.mode !== c.mode) problems.push(`${c.name}: mode ${d.mode} on the page, ${c.mode} natively`);
      const p = pageArgs(d);
      const n = nativeArgs(c);
      if (JSON.stringify(p) !== JSON.stringify(n)) problems.push(`${c.name}: page args [${p}] native args [${n}]`);
    }
    for (const [name, d] of Object.entries(decls)) {
      if (!d.pending && !nativeNames.has(name)) problems.push(`${name}: declared on the page but not native (mark it pending?)`);
    }
    expect(problems).toEqual([]);
  });
});
