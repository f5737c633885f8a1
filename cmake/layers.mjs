#!/usr/bin/env node
// The layer check's judge of what the compiler and the linker really read.
// cmake/Layers.cmake writes TABLE (the rows, every target's area and type)
// at configure time and runs it twice:
//
//   node layers.mjs sources TABLE   at configure: every folder under src/ lies
//       in an area, and every include directive of every file there (whatever
//       its name ends in) reaches a file its area may use, looked up as the
//       compiler does: beside the including file, then in src/.
//   node layers.mjs built TABLE     as the last step of a build: what Ninja
//       ran (build.ninja) and what each object read (.ninja_deps, the
//       compiler's own dependency output): each target's include folders,
//       forced includes, sources, objects and link lines, and every header its
//       objects read.
//
// A file belongs to the area of its folder below src/ (or below the build
// tree's src/, for generated files). A target of an area may use directly
// (compile another area's file, add its objects, include through a forced
// include) only the areas of its row; what its objects read and what its
// programs link may come from any area its row reaches in turn. Any other file
// of the checkout or the build tree is refused; files outside both (the
// system's) are not judged, except Qt's, which only the libraries of
// MOVRA_QT_LIBRARIES and programs may use.
import fs from 'node:fs';
import path from 'node:path';

const [mode, tablePath] = process.argv.slice(2);
const table = JSON.parse(fs.readFileSync(tablePath, 'utf8'));
const sourceRoot = table.source;
const srcRoot = path.join(sourceRoot, 'src');
const buildRoot = table.binary;
const buildSrcRoot = path.join(buildRoot, 'src');
const rows = new Map(Object.entries(table.rows));
const areas = [...rows.keys()].sort((a, b) => b.length - a.length);

const inside = (folder, file) => file === folder || file.startsWith(folder + '/');

function areaOf(relative) {
  return areas.find((area) => inside(area, relative)) ?? '';
}

// What a file or folder is to the check: {area}, {outside} (the checkout or
// the build tree, but no area's) or {} (the system's).
function ownerOf(file) {
  for (const root of [buildSrcRoot, srcRoot]) {
    if (inside(root, file)) {
      const area = areaOf(path.relative(root, file));
      return area ? { area } : { outside: true };
    }
  }
  return inside(buildRoot, file) || inside(sourceRoot, file) ? { outside: true } : {};
}

const reaches = new Map();
function reachable(from) {
  if (!reaches.has(from)) {
    const found = new Set([from]);
    const pending = [from];
    while (pending.length) {
      for (const next of rows.get(pending.pop()) ?? []) {
        if (!found.has(next)) {
          found.add(next);
          pending.push(next);
        }
      }
    }
    reaches.set(from, found);
  }
  return reaches.get(from);
}
const allows = (from, to) => from === to || (rows.get(from) ?? []).includes(to);
const rule = (area) => `${area} may use ${(rows.get(area) ?? []).join(', ') || 'nothing of ours'}`;
const reachRule = (area) => `${area} reaches ${[...reachable(area)].filter((a) => a !== area).join(', ') || 'nothing of ours'}`;
const shown = (file) => (inside(sourceRoot, file) ? path.relative(sourceRoot, file) : file);

const problems = [];

// ---- sources -------------------------------------------------------------

// The logical lines of a C or C++ file that are preprocessing directives, as
// the compiler's first phases see them: lines spliced, comments gone, "%:" for
// "#". String literals (raw ones too) are skipped so that text inside them is
// no comment or directive.
function directives(text) {
  text = text.replace(/\\\r?\n/g, '');
  const found = [];
  let line = '';
  const flush = () => {
    const match = /^\s*(?:#|%:)\s*(\w+)\s*(.*?)\s*$/s.exec(line);
    if (match) found.push({ name: match[1], rest: match[2] });
    line = '';
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '\n') {
      flush();
      i++;
    } else if (text.startsWith('/*', i)) {
      // One space, and the directive goes on after it, even across lines.
      const end = text.indexOf('*/', i + 2);
      line += ' ';
      i = end < 0 ? text.length : end + 2;
    } else if (text.startsWith('//', i)) {
      const end = text.indexOf('\n', i);
      i = end < 0 ? text.length : end;
    } else if (/^(?:u8|u|U|L)?R"/.test(text.slice(i, i + 4)) && !/\w/.test(text[i - 1] ?? '')) {
      const open = text.indexOf('"', i);
      const paren = text.indexOf('(', open);
      const close = paren < 0 ? -1 : text.indexOf(')' + text.slice(open + 1, paren) + '"', paren);
      line += 'R""';
      i = close < 0 ? text.length : close + paren - open + 1;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      line += text.slice(i, j + 1);
      i = j + 1;
    } else {
      line += c;
      i++;
    }
  }
  flush();
  return found;
}

// The file an include reaches, looked up as the compiler does for a file of
// src/: a quoted name beside the including file first, then in src/ (the one
// include root of src/'s targets, which `built` holds them to). The kernel
// resolves each step, so "platform/../receiver/X.h" beside src/platform/Y.cpp
// exists only where src/platform/platform does.
function lookUp(includer, name, quoted) {
  const candidates = [];
  if (path.isAbsolute(name)) candidates.push(name);
  else {
    if (quoted) candidates.push(path.dirname(includer) + '/' + name);
    candidates.push(srcRoot + '/' + name);
  }
  for (const candidate of candidates) {
    try {
      if (fs.statSync(candidate).isFile()) return fs.realpathSync(candidate);
    } catch {
      // not there: the next place
    }
  }
  return null;
}

function walk(folder, visit) {
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) {
      visit(full, true);
      walk(full, visit);
    } else visit(full, false);
  }
}

function judgeSources() {
  walk(srcRoot, (file, isFolder) => {
    const relative = path.relative(srcRoot, file);
    const area = areaOf(relative);
    if (isFolder) {
      if (!area && !areas.some((a) => inside(relative, a))) {
        problems.push(`src/${relative} is a folder of no area: the table (cmake/Layers.cmake) names every area below src/`);
      }
      return;
    }
    if (/(^|\/)(CMakeLists\.txt|[^/]*\.cmake|[^/]*\.md)$/.test(relative)) return;
    if (!area) {
      problems.push(`src/${relative} lies in no area: code below src/ belongs to an area of the table`);
      return;
    }
    for (const { name, rest } of directives(fs.readFileSync(file, 'latin1'))) {
      if (!/^(include|include_next|import)$/.test(name)) continue;
      const spelled = /^"([^"]*)"|^<([^>]*)>/.exec(rest);
      if (!spelled) {
        problems.push(`src/${relative} (${area}) includes through a macro (${rest}): no check can follow it`);
        continue;
      }
      const wanted = spelled[1] ?? spelled[2];
      let reached = lookUp(file, wanted, spelled[1] !== undefined);
      if (!reached) {
        // Not there (yet): a name of an area is taken as that area's file.
        const normal = path.posix.normalize(wanted);
        if (!areaOf(normal) || normal.startsWith('..')) continue;
        reached = path.join(srcRoot, normal);
      }
      const owner = ownerOf(reached);
      if (owner.outside) {
        problems.push(`src/${relative} (${area}) includes ${shown(reached)}, outside src/: only src/ holds what its code may use`);
      } else if (owner.area && !allows(area, owner.area)) {
        problems.push(`src/${relative} (${area}) includes ${shown(reached)} (${owner.area}): ${rule(area)}`);
      }
    }
  });
}

// ---- built ---------------------------------------------------------------

function unescapeNinja(text) {
  return text.replace(/\$([\s\S])/g, (_, c) => (c === '\n' ? '' : c));
}

// The build edges of build.ninja (and the files it includes): outputs, rule,
// inputs and variables, escapes undone.
function readNinja(file, edges = []) {
  const text = fs.readFileSync(file, 'utf8').replace(/\$\r?\n\s*/g, '');
  let edge = null;
  for (const line of text.split('\n')) {
    if (edge && /^\s+\S/.test(line)) {
      const match = /^\s+(\w+)\s*=\s?(.*)$/.exec(line);
      if (match) edge.vars[match[1]] = unescapeNinja(match[2]);
      continue;
    }
    edge = null;
    const include = /^(?:include|subninja)\s+(.*)$/.exec(line);
    if (include) {
      readNinja(path.resolve(buildRoot, unescapeNinja(include[1])), edges);
      continue;
    }
    if (!line.startsWith('build ')) continue;
    const words = [];
    for (const match of line.slice(6).matchAll(/(?:\$.|[^\s$])+/g)) words.push(match[0]);
    const colon = words.findIndex((w) => /(?<!\$):$/.test(w));
    if (colon < 0) continue;
    const outputs = words.slice(0, colon + 1).map((w) => unescapeNinja(w.replace(/:$/, ''))).filter((w) => w && w !== '|');
    const rest = words.slice(colon + 1);
    const bar = rest.indexOf('|');
    const bars = rest.indexOf('||');
    const explicitEnd = Math.min(...[bar, bars, rest.length].filter((n) => n >= 0));
    edge = { outputs, rule: rest[0], inputs: rest.slice(1, explicitEnd).map(unescapeNinja), vars: {} };
    edges.push(edge);
  }
  return edges;
}

// The records of .ninja_deps: what each output read when it was last built.
// Read only: the build that runs this is still writing to it.
function readDeps(file) {
  const deps = new Map();
  let data;
  try {
    data = fs.readFileSync(file);
  } catch {
    return deps;
  }
  if (data.toString('latin1', 0, 12) !== '# ninjadeps\n') return deps;
  const version = data.readInt32LE(12);
  const paths = [];
  let at = 16;
  while (at + 4 <= data.length) {
    const header = data.readUInt32LE(at);
    const size = header & 0x7fffffff;
    if (at + 4 + size > data.length) break;
    const body = at + 4;
    if (header & 0x80000000) {
      const out = data.readInt32LE(body);
      const first = body + (version >= 4 ? 12 : 8);
      const ids = [];
      for (let i = first; i < body + size; i += 4) ids.push(data.readInt32LE(i));
      deps.set(out, ids);
    } else {
      let end = body + size - 4;
      while (end > body && data[end - 1] === 0) end--;
      paths.push(data.toString('utf8', body, end));
    }
    at = body + size;
  }
  const byPath = new Map();
  for (const [out, ids] of deps) {
    if (paths[out] !== undefined) byPath.set(paths[out], ids.map((id) => paths[id]));
  }
  return byPath;
}

// Splits a command line as the shell that Ninja runs it in would.
function shellWords(text) {
  const words = [];
  for (const match of (text ?? '').matchAll(/(?:"((?:\\.|[^"\\])*)"|'([^']*)'|((?:\\.|[^\s"'\\])+))+/g)) {
    words.push(match[0].replace(/"((?:\\.|[^"\\])*)"|'([^']*)'|\\(.)/g, (_, d, s, e) => d?.replace(/\\(.)/g, '$1') ?? s ?? e));
  }
  return words;
}

const absolute = (file) => path.resolve(buildRoot, file);

function judgeBuilt() {
  const targets = new Map(Object.entries(table.targets));
  const edges = readNinja(path.join(buildRoot, 'build.ninja'));
  const deps = readDeps(path.join(buildRoot, '.ninja_deps'));
  const qtRoots = table.qtIncludeRoots ?? [];
  const qtLibraries = new Set(table.qtLibraries);
  const instrumentation = new Set(table.instrumentation ?? []);

  // Each target's object folder, and each linked file's target.
  const targetOfObjectDir = new Map();
  const targetOfFile = new Map();
  const byName = new Map();
  for (const edge of edges) {
    const dir = edge.vars.OBJECT_DIR;
    const name = dir && /(?:^|\/)CMakeFiles\/(.+)\.dir$/.exec(dir)?.[1];
    if (!name) continue;
    edge.target = name;
    targetOfObjectDir.set(absolute(dir), name);
    if (/_LINKER__/.test(edge.rule) && edge.vars.TARGET_FILE) {
      const file = absolute(edge.vars.TARGET_FILE);
      targetOfFile.set(file, name);
      byName.set(path.basename(file).replace(/^lib/, '').replace(/\.(a|so)(\.[\d.]+)?$/, ''), name);
    }
  }
  const targetOfBuilt = (file) => {
    for (let dir = path.dirname(file); inside(buildRoot, dir); dir = path.dirname(dir)) {
      if (targetOfObjectDir.has(dir)) return targetOfObjectDir.get(dir);
    }
    return targetOfFile.get(file);
  };
  const pchEdges = new Map();
  for (const edge of edges) {
    if (edge.target && /_COMPILER__/.test(edge.rule) && /\.(pch|gch)$/.test(edge.outputs[0])) pchEdges.set(edge.target, edge);
  }

  const expanded = new Set();
  const reported = new Set();
  const report = (text) => {
    if (!reported.has(text)) {
      reported.add(text);
      problems.push(text);
    }
  };
  const qtUse = new Map();
  const usesQt = (name, how) => {
    if (!qtUse.has(name)) qtUse.set(name, how);
  };
  const isQt = (file) => qtRoots.some((root) => inside(root, file)) || /(^|\/)libQt\d\w*\.so/.test(file);

  // A file a target's compile or link names or reads, against its area's row
  // (`direct`) or the areas its row reaches.
  function judgeFile(name, area, file, verb, direct) {
    const owner = ownerOf(file);
    const built = inside(buildRoot, file) ? targetOfBuilt(file) : undefined;
    if (built && built !== name && /\/CMakeFiles\/[^/]+\.dir\/cmake_pch\./.test(file) && !targets.get(built)?.area) {
      // A precompiled header shared from outside src/: what it read counts.
      if (expanded.has(`${name}|${built}|${verb}`)) return;
      expanded.add(`${name}|${built}|${verb}`);
      const edge = pchEdges.get(built);
      for (const read of (edge && deps.get(edge.outputs[0])) ?? []) judgeFile(name, area, absolute(read), verb, false);
      return;
    }
    if (built && instrumentation.has(built)) return;
    if (owner.outside && !(built && targets.get(built)?.area)) {
      report(`${name} (${area}) ${verb} ${shown(file)}, outside src/: only src/ holds what its code may use`);
      return;
    }
    const used = owner.area ?? (built && targets.get(built)?.area);
    if (used && !(direct ? allows(area, used) : reachable(area).has(used))) {
      report(`${name} (${area}) ${verb} ${shown(file)} (${used}): ${direct ? rule(area) : reachRule(area)}`);
    }
    if (!owner.area && !owner.outside && isQt(file)) usesQt(name, `${verb} ${file}`);
  }

  function judgeIncludeFolder(name, area, folder) {
    if (folder === srcRoot) return;
    if (inside(srcRoot, folder)) {
      report(`${name} (${area}) adds ${shown(folder)} to its include path: src/ itself is the one include root below src/, so that an include names its area`);
      return;
    }
    judgeFile(name, area, folder, 'adds to its include path', true);
  }

  for (const edge of edges) {
    const name = edge.target;
    const target = name && targets.get(name);
    if (!target?.area) continue;
    const area = target.area;
    if (!rows.has(area)) {
      report(`${name} is defined in a folder of no area: the table names every area below src/`);
      continue;
    }
    if (/_COMPILER__/.test(edge.rule)) {
      for (const source of edge.inputs) judgeFile(name, area, absolute(source), 'compiles', true);
      const words = [edge.vars.DEFINES, edge.vars.INCLUDES, edge.vars.FLAGS].flatMap(shellWords);
      for (let i = 0; i < words.length; i++) {
        let word = words[i];
        if (word === '-Xclang' && i + 1 < words.length) word = words[++i];
        const folder = /^-(I|isystem|iquote|idirafter)(.*)$/.exec(word);
        const forced = /^--?(include-pch|include|imacros)=?(.*)$/.exec(word);
        if (folder) judgeIncludeFolder(name, area, absolute(folder[2] || words[++i]));
        else if (forced) {
          let file = forced[2] || words[++i];
          if (file === '-Xclang') file = words[++i];
          const found = [absolute(file), path.join(srcRoot, file)].find((f) => fs.existsSync(f)) ?? absolute(file);
          judgeFile(name, area, found, 'includes by force', true);
        } else if (/^-DQT_\w+_LIB$/.test(word)) usesQt(name, `compiles with ${word.slice(2)}`);
      }
      for (const output of edge.outputs.filter((o) => /\.(o|pch|gch)$/.test(o))) {
        const read = deps.get(output);
        if (!read) {
          if (fs.existsSync(absolute(output))) {
            report(`${name} (${area}): .ninja_deps has no record of what ${output} read; build it again with Ninja`);
          }
          continue;
        }
        for (const file of read) judgeFile(name, area, absolute(file), 'reads', false);
      }
    } else if (/_LINKER__/.test(edge.rule)) {
      for (const input of edge.inputs) judgeFile(name, area, absolute(input), 'links the objects', true);
      const words = ['LINK_FLAGS', 'LINK_PATH', 'LINK_LIBRARIES'].flatMap((v) => shellWords(edge.vars[v]));
      const items = [];
      for (let i = 0; i < words.length; i++) {
        const word = words[i];
        if (word === '-Xlinker' && i + 1 < words.length) items.push(words[++i]);
        else if (word.startsWith('-Wl,')) {
          const parts = word.slice(4).split(',');
          for (let j = 0; j < parts.length; j++) {
            if (/^-(rpath|rpath-link|soname)$/.test(parts[j])) j++;
            else items.push(parts[j]);
          }
        } else items.push(word);
      }
      for (const item of items) {
        const library = /^-l:?(.+)$/.exec(item);
        const folder = /^-L(.+)$/.exec(item);
        if (library) {
          const named = byName.get(library[1].replace(/^lib/, '').replace(/\.(a|so)$/, ''));
          if (named && targets.get(named)?.area && !reachable(area).has(targets.get(named).area)) {
            report(`${name} (${area}) links ${item}, the library of ${named} (${targets.get(named).area}): ${reachRule(area)}`);
          }
          if (/^Qt\d/.test(library[1])) usesQt(name, `links ${item}`);
        } else if (folder) {
          if (ownerOf(absolute(folder[1])).area || ownerOf(absolute(folder[1])).outside) {
            report(`${name} (${area}) looks for libraries in ${shown(absolute(folder[1]))}: a library of ours is linked by its target`);
          }
        } else if (/\.(a|so(\.[\d.]+)?|o)$/.test(item)) {
          judgeFile(name, area, absolute(item), 'links', false);
        }
      }
    }
  }
  for (const [name, how] of qtUse) {
    const target = targets.get(name);
    if (target?.area && target.type !== 'EXECUTABLE' && !qtLibraries.has(name)) {
      report(`${name} (${target.area}) is a logic library but uses Qt: it ${how}; only the libraries of MOVRA_QT_LIBRARIES may`);
    }
  }
}

if (mode === 'sources') judgeSources();
else if (mode === 'built') judgeBuilt();
else {
  console.error('usage: layers.mjs sources|built TABLE');
  process.exit(2);
}
if (problems.length) {
  const when = mode === 'built' ? ', in what the build compiled and linked' : '';
  console.log(`Layer check (cmake/Layers.cmake)${when}: edges the table does not allow\n  ${problems.join('\n  ')}`);
  process.exit(1);
}
