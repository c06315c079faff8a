// Runs the page tests: every *.test.mjs file of a folder (this one unless
// another is given) under node's test runner, with its TAP report, which
// names each skipped test with its reason. `node --test DIR` passes when it
// finds no test file; this runner fails then.
//
// Usage: node tests/page/runner.mjs [FOLDER]
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = path.resolve(process.argv[2] ?? path.dirname(fileURLToPath(import.meta.url)));
let files;
try {
  files = readdirSync(dir).filter((n) => n.endsWith('.test.mjs')).sort();
} catch (err) {
  console.error(`page tests: cannot list ${dir}: ${err.message}`);
  process.exit(1);
}
if (files.length === 0) {
  console.error(`page tests: no test file (*.test.mjs) in ${dir}`);
  process.exit(1);
}

const run = spawnSync(
  process.execPath,
  ['--test', '--test-reporter=tap', ...files.map((n) => path.join(dir, n))],
  { stdio: 'inherit' },
);
if (run.status !== 0) {
  console.error(`page tests: node --test ended with ${run.signal ?? `status ${run.status}`}`);
  process.exit(1);
}
