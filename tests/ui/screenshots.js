'use strict';
// Renders every main view of the page in light and dark mode into PNG files
// for a look by eye. Not part of the test run.
//   node tests/ui/screenshots.js [OUTDIR]     (default: build/ui-screenshots)

const fs = require('node:fs');
const path = require('node:path');
const H = require('./harness');
const { SHOTS } = require('./states');

const OUT = path.resolve(process.argv[2] || path.join(__dirname, '..', '..', 'build', 'ui-screenshots'));

(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  const browser = await H.launch();
  try {
    for (const scheme of ['light', 'dark']) {
      for (const shot of SHOTS) {
        const handle = await H.openPage(browser, { colorScheme: scheme, viewport: shot.viewport, bootstrap: shot.bootstrap, table: shot.table });
        try {
          await shot.run(handle.page);
          const file = path.join(OUT, `${shot.name}-${scheme}.png`);
          await handle.page.screenshot({ path: file, animations: 'disabled' });
          if (handle.errors.length) console.error(shot.name, handle.errors);
        } finally {
          await handle.close();
        }
      }
    }
  } finally {
    await browser.close();
  }
  console.log('screenshots in ' + OUT);
})().catch((e) => { console.error(e); process.exit(1); });
