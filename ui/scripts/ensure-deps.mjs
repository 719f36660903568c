// Runs `npm ci` when the packages are not installed yet, so `npm test` works in a fresh checkout.
import { execSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
if (!existsSync(join(ui, 'node_modules', 'vitest', 'package.json'))) {
  execSync('npm ci --no-audit --no-fund', { cwd: ui, stdio: 'inherit' });
}
