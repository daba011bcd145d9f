#!/usr/bin/env node
// Stages the web face.
//  1. Copies the fonts (and their licence texts) from the npm packages into Source/face/
//     under the names the page and the embedded-file table use.
//  2. Lays out build/face/: Shared/web/* and Source/face/* side by side in one flat folder,
//     exactly as the plug-in serves them from its resource root. The page links every file
//     by its bare name ("bw-host.js"), so build/face/index.html also opens straight from disk.
// Idempotent: a file is only written when its bytes differ, stale files in build/face/ go.
import { readFileSync, writeFileSync, existsSync, mkdirSync, readdirSync, statSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const mods = join(root, 'node_modules');
const faceDir = join(root, 'Source', 'face');
const sharedDir = join(root, 'Shared', 'web');
const stageDir = join(root, 'build', 'face');

const italiana = join(mods, '@fontsource', 'italiana');
const montserrat = join(mods, '@fontsource-variable', 'montserrat');
const montserratFile = join(montserrat, 'files', 'montserrat-latin-wght-normal.woff2');

// [source, name in Source/face]
const fonts = [
  [join(italiana, 'files', 'italiana-latin-400-normal.woff2'), 'Italiana-n400.woff2'],
  // One variable-weight file, stored once per weight the stylesheet declares.
  [montserratFile, 'Montserrat-n400.woff2'],
  [montserratFile, 'Montserrat-n500.woff2'],
  [montserratFile, 'Montserrat-n600.woff2'],
  [join(italiana, 'LICENSE'), 'fonts-LICENSE-Italiana.txt'],
  [join(montserrat, 'LICENSE'), 'fonts-LICENSE-Montserrat.txt'],
];

let written = 0;

function copyIfChanged(src, dst) {
  const bytes = readFileSync(src);
  if (existsSync(dst)) {
    const old = readFileSync(dst);
    if (old.equals(bytes)) return;
  }
  writeFileSync(dst, bytes);
  written++;
}

function filesIn(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).filter((n) => statSync(join(dir, n)).isFile());
}

for (const [src] of fonts) {
  if (!existsSync(src)) {
    console.error(`stage-face: missing ${src}\n  run "npm ci" in ${root} first`);
    process.exit(1);
  }
}

mkdirSync(faceDir, { recursive: true });
for (const [src, name] of fonts) copyIfChanged(src, join(faceDir, name));

mkdirSync(stageDir, { recursive: true });
const staged = new Map();
for (const dir of [sharedDir, faceDir]) {
  for (const name of filesIn(dir)) {
    if (staged.has(name)) {
      console.error(`stage-face: ${name} exists in both ${staged.get(name)} and ${dir}`);
      process.exit(1);
    }
    staged.set(name, dir);
  }
}
for (const name of filesIn(stageDir)) {
  if (!staged.has(name)) rmSync(join(stageDir, name));
}
for (const [name, dir] of staged) copyIfChanged(join(dir, name), join(stageDir, name));

console.log(`stage-face: ${staged.size} files in build/face (${written} written)`);
