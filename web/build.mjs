// Bundles the dashboard into one folder: index.html plus content-hashed script and style files,
// which the service build embeds into the binary.
//   node build.mjs [output folder] [source folder]
// The packages are looked up beside this script, so the build folder can hold its own copy of
// the script and node_modules while the sources stay in web/src.
import * as esbuild from 'esbuild';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(here, 'dist'));
const src = resolve(process.argv[3] ?? join(here, 'src'));
const assets = join(out, 'assets');
await rm(out, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

const result = await esbuild.build({
  entryPoints: [join(src, 'main.js'), join(src, 'style.css')],
  nodePaths: [join(here, 'node_modules')],
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['es2020'],
  entryNames: '[name]-[hash]',
  outdir: assets,
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((p) => basename(p));
const script = outputs.find((f) => f.endsWith('.js'));
const style = outputs.find((f) => f.endsWith('.css'));
const template = await readFile(join(src, 'index.html'), 'utf8');
const html = template.replace('%SCRIPT%', `/assets/${script}`).replace('%STYLE%', `/assets/${style}`);
await writeFile(join(out, 'index.html'), html);

let raw = 0;
let gz = 0;
for (const file of [join(out, 'index.html'), join(assets, script), join(assets, style)]) {
  const bytes = await readFile(file);
  raw += bytes.length;
  gz += gzipSync(bytes).length;
}
console.log(`dashboard bundle: ${raw} bytes (${gz} gzipped) in ${out}`);
