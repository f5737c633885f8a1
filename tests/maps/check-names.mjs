#!/usr/bin/env node
// node tests/maps/check-names.mjs CHECKOUT
// Every map (README.md) names only code that exists: the top README.md and
// every README.md below src/, tests/, bench/ and scripts/. CTest runs it as
// maps_name_code.
//
// What is read: the text in code quotes (`...`) and in code blocks (fenced or
// indented), with what stands in double or single quotes inside them removed
// first: those are the system's texts, file names it writes, keys.
//
// What is checked, word by word:
// - a path (a word with a "/", like src/desktop/quit/README.md, views/,
//   ../supervision or receiver/core/ReceiverModel) whose first step names an
//   entry of the README's folder, of src/ or of the checkout: it must exist
//   from there, as written or with a source file's ending (.h, .cpp, .mjs,
//   .js, .sh, .cmake, .txt, .md);
// - a type's name (CamelCase with two humps at least: DesktopQuitFlow,
//   QTimer) and a member's or function's name (lowerCamel with a hump:
//   shouldTerminate, relaunchedAfterUpdate), alone, as a part of A::b or of a
//   member access (a.b, a->b), and any name called (start(), a.quit(...)):
//   it must be a word of some code file of the checkout (src/, tests/,
//   bench/, tools/, scripts/, cmake/, the CMakeLists.txt files);
// - a target, library or program of ours (movra_x, movra-x): a word of some
//   code file too.
// What is not: words in quotes (above), URLs (a://b), option flags (-x,
// --x), environment and CMake variables (ALL_CAPS), CTest names and other
// snake_case words, single words without a hump (Linux, tray, QtDBus is
// checked, Qt is not), absolute paths (the system's: /usr/bin/python3,
// /Applications/…), paths whose first step names nothing of the checkout
// (Contents/MacOS/… inside a bundle, $XDG_CONFIG_HOME/…, build/… and
// build-asan/… made by a build), and paths with placeholders (<name>, *, …,
// {a,b}, XXXXXX).
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(process.argv[2] ?? '.');
// Its own examples are no code.
const self = new URL(import.meta.url).pathname;
const codeRoots = ['src', 'tests', 'bench', 'tools', 'scripts', 'cmake', '.ci', 'CMakeLists.txt'];
const mapRoots = ['src', 'tests', 'bench', 'scripts'];
const skipFolders = new Set(['.git', 'node_modules', 'corpus', 'regressions']);

function files(start, keep, found = []) {
  let entries;
  try {
    entries = fs.readdirSync(start, { withFileTypes: true });
  } catch {
    if (fs.existsSync(start)) found.push(start);
    return found;
  }
  for (const entry of entries) {
    const full = path.join(start, entry.name);
    if (entry.isDirectory()) {
      if (!skipFolders.has(entry.name) && !/^build/.test(path.relative(root, full))) files(full, keep, found);
    } else if (entry.isSymbolicLink()) {
      // A link's target is read where it lies; a link to a folder or to
      // nothing holds no text of its own.
      let target;
      try {
        target = fs.statSync(full);
      } catch {
        continue;
      }
      if (target.isFile() && keep(full)) found.push(full);
    } else if (keep(full)) found.push(full);
  }
  return found;
}

// The words of the code.
const words = new Set();
for (const start of codeRoots) {
  const code = (f) => !/\.(md|png|jpg|svg|ico|gz|xz|tar|bin|pem|key)$/.test(f) && f !== self;
  for (const file of files(path.join(root, start), code)) {
    const text = fs.readFileSync(file, 'latin1');
    for (const word of text.match(/[A-Za-z_][A-Za-z0-9_-]*/g) ?? []) {
      words.add(word);
      // movra-x and movra_x also as the parts a hyphen splits.
      for (const part of word.split('-')) words.add(part);
    }
  }
}

const maps = [path.join(root, 'README.md'), ...mapRoots.flatMap((r) => files(path.join(root, r), (f) => path.basename(f) === 'README.md'))];

// The code quotes and code blocks of a map, with their line numbers.
function codeOf(text) {
  const found = [];
  const lines = text.split('\n');
  let fence = false;
  let paragraphStart = 0;
  let paragraph = [];
  const flushProse = () => {
    const joined = paragraph.join('\n');
    for (const match of joined.matchAll(/(`+)([\s\S]*?[^`])\1(?!`)/g)) {
      const line = paragraphStart + joined.slice(0, match.index).split('\n').length - 1;
      found.push({ line, code: match[2] });
    }
    paragraph = [];
  };
  lines.forEach((line, index) => {
    if (/^\s*```/.test(line)) {
      flushProse();
      fence = !fence;
      return;
    }
    const indented = /^( {4}|\t)/.test(line) && (paragraph.length === 0 || paragraph.at(-1).trim() === '');
    if (fence || (indented && !/^\s*[-*\d]/.test(line.trimStart().slice(0, 1)))) {
      if (fence || paragraph.every((l) => l.trim() === '')) {
        flushProse();
        found.push({ line: index + 1, code: line });
        return;
      }
    }
    if (paragraph.length === 0) paragraphStart = index + 1;
    paragraph.push(line);
    if (line.trim() === '') flushProse();
  });
  flushProse();
  return found;
}

const sourceEndings = ['', '.h', '.cpp', '.mjs', '.js', '.sh', '.cmake', '.txt', '.md'];

function pathProblem(word, folder) {
  const bases = [folder, path.join(root, 'src'), root];
  const first = word.split('/').find((step) => step !== '.') ?? '';
  if (/^build/.test(first)) return null;
  const named = bases.filter((base) => first === '..' || fs.existsSync(path.join(base, first)));
  if (named.length === 0) return null;
  const exists = named.some((base) => sourceEndings.some((ending) => fs.existsSync(path.join(base, word) + ending)));
  return exists ? null : `the path ${word} does not exist (looked for from ${named.map((b) => path.relative(root, b) || '.').join(', ')})`;
}

const isType = (w) => /^[A-Z]\w*$/.test(w) && /[a-z]/.test(w) && /[A-Z]/.test(w.slice(1)) && !/^[A-Z0-9_]+$/.test(w);
const isMember = (w) => /^[a-z][a-z0-9]*[A-Z]\w*$/.test(w);
const isOurs = (w) => /^movra[_-][a-z0-9_-]+$/.test(w) && !/[_-]$/.test(w);

function problemsOf(code, folder) {
  const problems = [];
  // The system's texts and keys, URLs and placeholders say nothing of the code.
  const plain = code
    .replace(/"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\\n])*'/g, ' ')
    .replace(/\b[a-z][a-z0-9+.-]*:\/\/\S*/g, ' ');
  // A call names a function whatever its case: start(), a.b(...).
  for (const [, name] of plain.matchAll(/(?<![\w/.-])(?:[A-Za-z_]\w*(?:\.|->|::))*([A-Za-z_]\w*)\s*\(/g)) {
    if (!words.has(name)) problems.push(`${name} names no code (in \`${code.trim().slice(0, 80)}\`)`);
  }
  for (const token of plain.split(/[\s,;()[\]{}|=!&?+]+|(?<!:):(?!:)/)) {
    const word = token.replace(/^[`'"(]+|[`'".,:;)]+$/g, '');
    if (!word || word.startsWith('-') || word.startsWith('$') || word.startsWith('~')) continue;
    if (word.includes('/')) {
      if (word.startsWith('/') || /[<>*…{}]|XXX|\.\.\./.test(word) || /[^A-Za-z0-9_.@+/-]/.test(word)) continue;
      const problem = pathProblem(word.replace(/\/$/, ''), folder);
      if (problem) problems.push(problem);
      continue;
    }
    for (const part of word.split(/::|\.|->/)) {
      const name = part.replace(/[^A-Za-z0-9_-]+$/, '');
      if ((isType(name) || isMember(name) || isOurs(name)) && !words.has(name)) {
        problems.push(`${name} names no code (in \`${code.trim().slice(0, 80)}\`)`);
      }
    }
  }
  return [...new Set(problems)];
}

const all = [];
for (const map of maps) {
  const folder = path.dirname(map);
  const text = fs.readFileSync(map, 'utf8');
  for (const { line, code } of codeOf(text)) {
    for (const problem of problemsOf(code, folder)) all.push(`${path.relative(root, map)}:${line}: ${problem}`);
  }
}
if (all.length) {
  console.log(`Maps that name code that does not exist (rules: tests/maps/check-names.mjs):\n  ${all.join('\n  ')}`);
  console.log(`${maps.length} maps read, ${all.length} names missing`);
  process.exit(1);
}
console.log(`${maps.length} maps read, every name they write in code quotes exists`);
