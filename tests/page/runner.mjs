// Runs the page tests: every *.test.mjs file of a folder (this one unless
// another is given) under node's test runner, with its TAP report, which
// names each skipped test with its reason. `node --test DIR` passes when it
// finds no test file; this runner fails then, and when the files ran no test.
//
// Usage: node tests/page/runner.mjs [FOLDER]
import { spawn } from 'node:child_process';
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

const child = spawn(
  process.execPath,
  ['--test', '--test-reporter=tap', ...files.map((n) => path.join(dir, n))],
  { stdio: ['ignore', 'pipe', 'inherit'] },
);
let report = '';
child.stdout.setEncoding('utf8');
child.stdout.on('data', (chunk) => {
  report += chunk;
  process.stdout.write(chunk);
});
child.on('close', (code, signal) => {
  if (code !== 0) {
    console.error(`page tests: node --test ended with ${signal ?? `status ${code}`}`);
    process.exit(1);
  }
  const ran = report.match(/^# tests (\d+)$/m);
  if (!ran || Number(ran[1]) === 0) {
    console.error(`page tests: the ${files.length} test files ran no test`);
    process.exit(1);
  }
});
