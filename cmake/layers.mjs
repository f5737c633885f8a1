#!/usr/bin/env node
// The layer check's judge of what the compiler and the linker really read.
// cmake/Layers.cmake writes TABLE (the rows, every target's area and type)
// at configure time and runs it twice:
//
//   node layers.mjs sources TABLE   at configure: every folder under src/ lies
//       in an area, and every include directive of every file there (whatever
//       its name ends in) reaches a file its area may use, looked up as the
//       compiler does: beside the including file, then in src/.
//   node layers.mjs built TABLE LINKS   as the last step of a build: what
//       Ninja ran (build.ninja) and what each object read (.ninja_deps, the
//       compiler's own dependency output): each target's include folders,
//       forced includes, sources, objects and link lines, and every header its
//       objects read; and what each target links and passes on (LINKS, its
//       link properties as the generator evaluated them).
//
// A file belongs to the area of its folder below src/ (or below the build
// tree's src/, for generated files). A target of an area may use directly
// (compile another area's file, add its objects, include through a forced
// include) only the areas of its row; what its objects read and what its
// programs link may come from any area its row reaches in turn. Any other file
// of the checkout or the build tree is refused. A file is judged by what it
// resolves to (links followed), wherever it is spelled. The system's files are
// those below the compiler's own folders (its include and library search
// lists): they are not judged, except Qt's, which only the libraries of
// MOVRA_QT_LIBRARIES and programs may use. Any other file is refused.
import fs from 'node:fs';
import path from 'node:path';

const [mode, tablePath, linksPath] = process.argv.slice(2);
const table = JSON.parse(fs.readFileSync(tablePath, 'utf8'));

// What a path resolves to; as spelled where nothing is there.
const resolved = new Map();
function real(file) {
  let found = resolved.get(file);
  if (found === undefined) {
    try {
      found = fs.realpathSync.native(file);
    } catch {
      found = path.resolve(file);
    }
    resolved.set(file, found);
  }
  return found;
}

const sourceRoot = real(table.source);
const srcRoot = path.join(sourceRoot, 'src');
const buildRoot = real(table.binary);
const buildSrcRoot = path.join(buildRoot, 'src');
const systemRoots = (table.systemFolders ?? []).map(real);
const rows = new Map(Object.entries(table.rows));
const areas = [...rows.keys()].sort((a, b) => b.length - a.length);

const inside = (folder, file) => file === folder || file.startsWith(folder + '/');

function areaOf(relative) {
  return areas.find((area) => inside(area, relative)) ?? '';
}

// What a resolved file or folder is to the check: {area}, {outside} (the
// checkout or the build tree, but no area's), {} (the system's) or {foreign}.
function ownerOf(file) {
  for (const root of [buildSrcRoot, srcRoot]) {
    if (inside(root, file)) {
      const area = areaOf(path.relative(root, file));
      return area ? { area } : { outside: true };
    }
  }
  if (inside(buildRoot, file) || inside(sourceRoot, file)) return { outside: true };
  return systemRoots.some((root) => inside(root, file)) ? {} : { foreign: true };
}
const foreignReason = 'neither ours nor the system\'s: only src/ and the compiler\'s own folders hold what its code may use';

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
    } else if (/[0-9]/.test(c) && !/[\w.]/.test(text[i - 1] ?? '')) {
      // A number, digit separators (1'000) included, is no character literal.
      const number = /^[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*/.exec(text.slice(i, i + 256))[0];
      line += number;
      i += number.length;
    } else if (c === '"' || c === "'") {
      // An unclosed literal ends at the line's end, which still ends the line.
      let j = i + 1;
      while (j < text.length && text[j] !== c && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      line += text.slice(i, Math.min(j + 1, text.length));
      i = text[j] === '\n' ? j : j + 1;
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
  if (quoted) candidates.push(path.dirname(includer) + '/' + name);
  candidates.push(srcRoot + '/' + name);
  for (const candidate of candidates) {
    try {
      if (fs.statSync(candidate).isFile()) return fs.realpathSync(candidate);
    } catch {
      // not there: the next place
    }
  }
  return null;
}

// Links are not followed: what one reaches is judged where it really lies.
function walk(folder, visit) {
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isSymbolicLink()) visit(full, 'link');
    else if (entry.isDirectory()) {
      if (visit(full, 'folder') !== false) walk(full, visit);
    } else if (entry.isFile()) visit(full, 'file');
  }
}

// A file configure or a build step wrote into the build tree's src/ is
// judged as the file of src/ it repeats, byte for byte, if any.
let sourcesBySize = null;
const copies = new Map();
function originalsOf(file) {
  if (!sourcesBySize) {
    sourcesBySize = new Map();
    walk(srcRoot, (source, kind) => {
      if (kind !== 'file') return;
      const size = fs.statSync(source).size;
      if (size) sourcesBySize.set(size, [...(sourcesBySize.get(size) ?? []), source]);
    });
  }
  if (!copies.has(file)) {
    let found = [];
    try {
      const same = sourcesBySize.get(fs.statSync(file).size);
      if (same) {
        const bytes = fs.readFileSync(file);
        found = same.filter((source) => bytes.equals(fs.readFileSync(source)));
      }
    } catch {
      // gone: nothing to compare
    }
    copies.set(file, found.map((original) => ({ original, area: ownerOf(original).area })));
  }
  return copies.get(file);
}

function judgeSources() {
  walk(srcRoot, (file, kind) => {
    const relative = path.relative(srcRoot, file);
    const area = areaOf(relative);
    if (kind === 'link') {
      // One to a place in src/ is that place, walked and judged there; the
      // includes and targets that name it are judged by where it leads.
      let target = null;
      try {
        target = fs.realpathSync(file);
      } catch {
        problems.push(`src/${relative} is a link to ${fs.readlinkSync(file)}, which is not there: code below src/ lies in src/`);
        return;
      }
      if (!inside(srcRoot, target)) {
        problems.push(`src/${relative} is a link to ${shown(target)}, outside src/: code below src/ lies in src/`);
      } else if (!area && !areas.some((a) => inside(relative, a))) {
        problems.push(`src/${relative} is a link of no area: the table (cmake/Layers.cmake) names every area below src/`);
      }
      return;
    }
    if (kind === 'folder') {
      if (!area && !areas.some((a) => inside(relative, a))) {
        problems.push(`src/${relative} is a folder of no area: the table (cmake/Layers.cmake) names every area below src/`);
      }
      return;
    }
    // CMake's scripts are no code, but a template (X.h.cmake, X.h.in) is.
    if (/(^|\/)(CMakeLists\.txt|[^/.]*\.cmake|[^/]*\.md)$/.test(relative)) return;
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
      if (path.isAbsolute(wanted)) {
        problems.push(`src/${relative} (${area}) includes ${wanted} by an absolute path: an include names its file from src/ or the system's include path`);
        continue;
      }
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
      } else if (owner.foreign) {
        problems.push(`src/${relative} (${area}) includes ${reached}, ${foreignReason}`);
      } else if (owner.area && !allows(area, owner.area)) {
        problems.push(`src/${relative} (${area}) includes ${shown(reached)} (${owner.area}): ${rule(area)}`);
      }
    }
  });
  // What configure wrote into an area's part of the build tree repeating
  // another area's file is that file (object folders hold only objects).
  if (!fs.existsSync(buildSrcRoot)) return;
  walk(buildSrcRoot, (file, kind) => {
    if (kind === 'folder') return !file.endsWith('/CMakeFiles');
    if (kind !== 'file') return;
    const area = ownerOf(file).area;
    if (!area) return;
    const originals = originalsOf(file);
    if (originals.length && !originals.some((o) => o.area && allows(area, o.area))) {
      const { original, area: from } = originals[0];
      problems.push(`${shown(file)} (${area}) is a copy of ${shown(original)} (${from ?? 'no area'}): ${rule(area)}`);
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
  const qtRoots = (table.qtIncludeRoots ?? []).map(real);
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
      targetOfFile.set(real(file), name);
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
  // What a spelled path is, once per path: most are read by many objects.
  const known = new Map();
  function knownAs(spelled) {
    let found = known.get(spelled);
    if (!found) {
      const file = real(spelled);
      found = { file, owner: ownerOf(file), built: inside(buildRoot, file) ? targetOfBuilt(file) : undefined };
      known.set(spelled, found);
    }
    return found;
  }

  function judgeFile(name, area, spelled, verb, direct) {
    const { file, owner, built } = knownAs(spelled);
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
    if (owner.foreign) {
      report(`${name} (${area}) ${verb} ${file}, ${foreignReason}`);
      return;
    }
    const used = owner.area ?? (built && targets.get(built)?.area);
    const may = (to) => (direct ? allows(area, to) : reachable(area).has(to));
    if (owner.area && inside(buildSrcRoot, file) && !built) {
      const originals = originalsOf(file);
      if (originals.length && !originals.some((o) => o.area && may(o.area))) {
        const { original, area: from } = originals[0];
        report(`${name} (${area}) ${verb} ${shown(file)}, a copy of ${shown(original)} (${from ?? 'no area'}): ${direct ? rule(area) : reachRule(area)}`);
        return;
      }
    }
    if (used && !may(used)) {
      report(`${name} (${area}) ${verb} ${shown(file)} (${used}): ${direct ? rule(area) : reachRule(area)}`);
    }
    if (!owner.area && !owner.outside && isQt(file)) usesQt(name, `${verb} ${file}`);
  }

  function judgeIncludeFolder(name, area, spelled) {
    const folder = real(spelled);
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
          const where = real(absolute(folder[1]));
          const owner = ownerOf(where);
          if (owner.area || owner.outside) {
            report(`${name} (${area}) looks for libraries in ${shown(where)}: a library of ours is linked by its target`);
          } else if (owner.foreign) {
            report(`${name} (${area}) looks for libraries in ${where}, ${foreignReason}`);
          }
        } else if (/\.(a|so(\.[\d.]+)?|o)$/.test(item)) {
          judgeFile(name, area, absolute(item), 'links', false);
        }
      }
    }
  }
  // What each target of src/ links and passes on by its properties, as the
  // generator evaluated them: a library or interface of src/ that only tests
  // or benchmarks link leaves no link line of its own. Targets defined
  // outside src/ are followed to the targets of src/ they pass on.
  const links = new Map();
  if (linksPath) {
    for (const line of fs.readFileSync(linksPath, 'utf8').split('\n')) {
      const [owner, , value] = line.split('\t');
      if (!value) continue;
      // An entry left unevaluated is read for every name in it.
      const items = value.split(';').flatMap((item) => (item.includes('$<') ? item.split(/[$<>,:; \t"]+/) : [item]));
      links.set(owner, [...(links.get(owner) ?? []), ...items]);
    }
  }
  for (const [name, target] of targets) {
    const area = target.area;
    if (!rows.has(area)) continue;
    const pending = [[name, '']];
    const seen = new Set();
    while (pending.length) {
      const [current, via] = pending.pop();
      if (seen.has(current)) continue;
      seen.add(current);
      for (const item of links.get(current) ?? []) {
        if (!item || item.startsWith('::@') || item === current) continue;
        const used = targets.get(item);
        if (used?.area) {
          if (rows.has(used.area) && !allows(area, used.area)) {
            report(`${name} (${area}) links ${item} (${used.area}) by its properties${via}: ${rule(area)}`);
          }
        } else if (used) pending.push([item, ` (through ${item})`]);
        else if (item.includes('/')) judgeFile(name, area, absolute(item), `links${via}`, true);
        else if (/^-l:?[^-]|^[A-Za-z0-9_+][A-Za-z0-9_.+-]*$/.test(item)) {
          const named = byName.get(item.replace(/^-l:?/, '').replace(/^lib/, '').replace(/\.(a|so)$/, ''));
          const usedArea = named && targets.get(named)?.area;
          if (usedArea && rows.has(usedArea) && !allows(area, usedArea)) {
            report(`${name} (${area}) links ${item}, the library of ${named} (${usedArea}), by its properties${via}: ${rule(area)}`);
          }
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
  console.error('usage: layers.mjs sources TABLE | built TABLE LINKS');
  process.exit(2);
}
if (problems.length) {
  const when = mode === 'built' ? ', in what the build compiled and linked' : '';
  console.log(`Layer check (cmake/Layers.cmake)${when}: edges the table does not allow\n  ${problems.join('\n  ')}`);
  process.exit(1);
}
