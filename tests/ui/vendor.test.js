'use strict';
// The rendering library the page ships is the npm package this folder's lock
// file names, unchanged, with its licence beside it.
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const assert = require('node:assert/strict');

const PKG = path.join(__dirname, 'node_modules', 'preact');
const VENDOR = path.join(__dirname, '..', '..', 'ui', 'vendor');

test('vendor: ui/vendor/preact.mjs and its licence are the locked package\'s files', () => {
  const lock = JSON.parse(fs.readFileSync(path.join(__dirname, 'package-lock.json'), 'utf8'));
  const pkg = JSON.parse(fs.readFileSync(path.join(PKG, 'package.json'), 'utf8'));
  assert.equal(pkg.version, lock.packages['node_modules/preact'].version);
  assert.ok(fs.readFileSync(path.join(VENDOR, 'preact.mjs')).equals(fs.readFileSync(path.join(PKG, 'dist', 'preact.mjs'))));
  assert.ok(fs.readFileSync(path.join(VENDOR, 'preact.LICENSE')).equals(fs.readFileSync(path.join(PKG, 'LICENSE'))));
});
