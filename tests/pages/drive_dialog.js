// The browsing page's "Connect as a drive" dialog in headless Chromium: opened from the header
// bar, its addresses, the copy button (the clipboard's text read back), axe-core in the open
// dialog, and its French texts. The plan comes as JSON in the first argument:
//
//   {"base": "http://127.0.0.1:3334", "chromium": "/usr/bin/chromium",
//    "credentials": {"username": "ann", "password": "ann"}, "folder": "/Files/"}
//
// Output: {"en": {...}, "fr": {...}} or {"error": text}; the checks belong to the caller
// (tests/integration/test_dav.py).
"use strict";

const fs = require("fs");
const { launchChromium } = require("./launch");

const AXE = require.resolve("axe-core/axe.min.js");

// Violations above "minor" of the WCAG 2 A and AA rules, evaluated through the debugging
// protocol (the pages' Content-Security-Policy refuses an added script element).
async function axe(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(fs.readFileSync(AXE, "utf8"));
  return page.evaluate(async () => (await window.axe.run(document, { runOnly: ["wcag2a", "wcag2aa"] })).violations
    .filter((v) => v.impact !== "minor")
    .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", ")));
}

async function visit(browser, plan, locale) {
  const context = await browser.newContext({ baseURL: plan.base, httpCredentials: plan.credentials, locale });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: plan.base });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("console", (message) => { if (message.type() === "error") consoleErrors.push(message.text()); });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  await page.goto("/?action=browse#" + plan.folder);
  await page.waitForSelector("#entries tr", { timeout: 20000 });
  const button = await page.textContent("#drive-open");
  await page.click("#drive-open");
  await page.waitForSelector("#drive[open]", { timeout: 5000 });
  const addresses = await page.$$eval("#drive input.drive-address", (inputs) =>
    Object.fromEntries(inputs.map((input) => [input.id, input.value])));
  const sections = await page.$$eval("#drive h3", (hs) => hs.map((h) => h.textContent));
  const text = await page.textContent("#drive");
  await page.click('#drive button[data-copy="drive-windows"]');
  await page.waitForFunction(() => document.getElementById("drive-status").textContent !== "", null, { timeout: 5000 });
  const status = await page.textContent("#drive-status");
  const clipboard = await page.evaluate(() => navigator.clipboard.readText());
  const violations = await axe(page);
  await page.keyboard.press("Escape");
  const closedByEscape = !(await page.isVisible("#drive"));
  await page.click("#drive-open");
  await page.click("#drive-close");
  const closedByButton = !(await page.isVisible("#drive"));
  await context.close();
  return { button, addresses, sections, text, status, clipboard, axe: violations, closedByEscape, closedByButton,
    consoleErrors };
}

async function main() {
  const plan = JSON.parse(process.argv[2]);
  const browser = await launchChromium(plan.chromium);
  try {
    return { en: await visit(browser, plan, "en-US"), fr: await visit(browser, plan, "fr-FR") };
  } finally {
    await browser.close();
  }
}

main().then((result) => {
  process.stdout.write(JSON.stringify(result) + "\n");
}, (error) => {
  process.stdout.write(JSON.stringify({ error: String(error && error.stack || error) }) + "\n");
  process.exitCode = 1;
});
