// Starts Debian's Chromium for the page tests: headless, without the sandbox (the tests run as
// root), and without the background connections that this machine's closed network refuses.
// extraArgs: further command-line switches of one test.
"use strict";

const { chromium } = require("playwright-core");

function launchChromium(executablePath, extraArgs = []) {
  return chromium.launch({
    executablePath: executablePath || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-dev-shm-usage",
      "--disable-background-networking", "--disable-component-update", "--disable-sync", ...extraArgs],
  });
}

module.exports = { launchChromium };
