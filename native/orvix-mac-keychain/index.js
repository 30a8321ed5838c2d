'use strict';
// Loads the built module. ORVIX_ADDON_DIR names the folder holding the built .node files (a
// sanitizer build, for example); otherwise the normal build of this repository is used.
const path = require('node:path');

const dir = process.env.ORVIX_ADDON_DIR || path.join(__dirname, '..', '..', 'build', 'default', 'addons');
module.exports = require(path.join(dir, 'orvix_mac_keychain.node'));
