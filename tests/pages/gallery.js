// The browsing page's gallery in headless Chromium: a folder of many photos shown as a grid
// (the choice remembered across a reload), thumbnails loaded as they come into view, the viewer
// opening a photo at its preview size, next by the arrow key and by a swipe, the original on
// "Full size" and on a pinch, the slideshow, a phone's three columns, axe-core in the grid and
// the viewer, the French texts. The plan comes as JSON in the first argument:
//
//   {"base": "http://127.0.0.1:3334", "chromium": "/usr/bin/chromium",
//    "credentials": {"username": "ann", "password": "ann"}, "folder": "/Photos/",
//    "first": "IMG_0000.jpg", "second": "IMG_0001.jpg", "last": "IMG_0199.jpg", "video": "clip.mp4"}
//
// Output: {"desktop": {...}, "phone": {...}, "fr": {...}} or {"error": text}; the checks belong
// to the caller (tests/integration/test_thumbnails.py).
"use strict";

const fs = require("fs");
const { launchChromium } = require("./launch");

const AXE = require.resolve("axe-core/axe.min.js");

async function axe(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(fs.readFileSync(AXE, "utf8"));
  return page.evaluate(async () => (await window.axe.run(document, { runOnly: ["wcag2a", "wcag2aa"] })).violations
    .filter((v) => v.impact !== "minor")
    .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", ")));
}

// The tiles whose thumbnail has arrived (a picture with pixels).
function loadedTiles(page) {
  return page.$$eval("#grid .face img", (imgs) => imgs.filter((i) => i.complete && i.naturalWidth > 0)
    .map((i) => decodeURIComponent(i.currentSrc.replace(/^.*\//, "").replace(/\?thumb$/, ""))));
}

async function open(browser, plan, options) {
  const context = await browser.newContext(Object.assign({ baseURL: plan.base, httpCredentials: plan.credentials },
    options));
  const page = await context.newPage();
  const log = { errors: [], requests: [] };
  page.on("console", (message) => { if (message.type() === "error") log.errors.push(message.text()); });
  page.on("pageerror", (error) => log.errors.push(String(error)));
  page.on("request", (request) => log.requests.push(decodeURIComponent(request.url().replace(plan.base, ""))));
  await page.goto("/?action=browse#" + plan.folder);
  await page.waitForSelector("#entries tr", { timeout: 20000 });
  return { context, page, log };
}

// A gesture of touch pointers on the viewer's picture: each step gives the fingers' places.
async function touch(page, steps) {
  await page.evaluate((moves) => {
    const img = document.querySelector("#view-body img.picture");
    const fire = (type, id, x, y) => img.dispatchEvent(new PointerEvent(type, { pointerId: id, pointerType: "touch",
      clientX: x, clientY: y, bubbles: true, isPrimary: id === 1 }));
    moves.forEach((move, n) => {
      move.forEach(([id, x, y]) => fire(n === 0 ? "pointerdown" : n === moves.length - 1 ? "pointerup" : "pointermove",
        id, x, y));
    });
  }, steps);
}

async function desktop(browser, plan) {
  const { context, page, log } = await open(browser, plan, { locale: "en-US", viewport: { width: 1280, height: 800 } });
  const out = {};
  out.buttons = [await page.textContent("#view-list"), await page.textContent("#view-grid")];
  await page.click("#view-grid");
  await page.waitForSelector("#grid:not([hidden]) li");
  out.tiles = await page.$$eval("#grid li", (items) => items.length);
  out.listHidden = await page.$eval("#listing", (table) => table.hidden);
  // The first screen's thumbnails arrive; those far below are not asked for yet.
  await page.waitForFunction((first) => Array.from(document.querySelectorAll("#grid .face img"))
    .some((i) => i.complete && i.naturalWidth > 0 && i.currentSrc.includes(first)), encodeURIComponent(plan.first),
    { timeout: 30000 });
  out.firstScreen = await loadedTiles(page);
  out.askedBeforeScroll = log.requests.filter((r) => r.endsWith("?thumb")).length;
  out.lastAskedBeforeScroll = log.requests.includes(plan.folder + plan.last + "?thumb");
  out.playMarks = await page.$$eval("#grid .face .play", (marks) => marks.length);
  out.videoLabel = await page.$eval("#grid a.tile[aria-label]", (a) => a.getAttribute("aria-label"));
  out.axeGrid = await axe(page);
  // Scrolled to the end: the last thumbnails come.
  await page.$eval("#grid li:last-child", (li) => li.scrollIntoView());
  await page.waitForFunction((last) => Array.from(document.querySelectorAll("#grid .face img"))
    .some((i) => i.complete && i.naturalWidth > 0 && i.currentSrc.includes(last)), encodeURIComponent(plan.last),
    { timeout: 60000 });
  out.lastLoaded = true;
  // The grid is remembered.
  await page.reload();
  await page.waitForSelector("#grid:not([hidden]) li", { timeout: 20000 });
  out.gridAfterReload = await page.$eval("#listing", (table) => table.hidden);
  // The viewer: the preview first, the original only on demand.
  log.requests.length = 0;
  await page.$eval("#grid li:first-child", (li) => li.scrollIntoView());
  await page.click("#grid li:first-child a.tile");
  await page.waitForSelector("#viewer[open] img.picture");
  await page.waitForFunction(() => document.querySelector("#view-body img.picture").complete);
  out.viewTitle = await page.textContent("#view-title");
  out.viewSrc = await page.$eval("#view-body img.picture", (img) => decodeURIComponent(img.getAttribute("src")));
  out.previewWidth = await page.$eval("#view-body img.picture", (img) => img.naturalWidth);
  out.originalAskedBeforeFull = log.requests.includes(plan.folder + plan.first);
  out.axeViewer = await axe(page);
  await page.keyboard.press("ArrowRight");
  await page.waitForFunction((second) => document.getElementById("view-title").textContent === second, plan.second);
  out.afterArrow = await page.$eval("#view-body img.picture", (img) => decodeURIComponent(img.getAttribute("src")));
  await page.click("#view-full");
  await page.waitForFunction(() => { const i = document.querySelector("#view-body img.picture");
    return i.complete && i.naturalWidth > 0 && !i.getAttribute("src").includes("?thumb"); });
  out.fullSrc = await page.$eval("#view-body img.picture", (img) => decodeURIComponent(img.getAttribute("src")));
  out.fullWidth = await page.$eval("#view-body img.picture", (img) => img.naturalWidth);
  out.fullButtonHidden = await page.$eval("#view-full", (b) => b.hidden);
  // The slideshow moves on by itself, and stops when asked.
  await page.click("#view-slides");
  out.slidesPressed = await page.$eval("#view-slides", (b) => b.getAttribute("aria-pressed"));
  await page.waitForFunction((second) => document.getElementById("view-title").textContent !== second, plan.second,
    { timeout: 10000 });
  out.slideTitle = await page.textContent("#view-title");
  await page.click("#view-slides");
  out.slidesStopped = await page.textContent("#view-slides");
  await page.click("#view-close");
  out.errors = log.errors;
  await context.close();
  return out;
}

async function phone(browser, plan) {
  const { context, page, log } = await open(browser, plan, { locale: "en-US", viewport: { width: 390, height: 844 },
    isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  const out = {};
  await page.click("#view-grid");
  await page.waitForSelector("#grid:not([hidden]) li");
  out.columns = await page.$eval("#grid", (grid) => getComputedStyle(grid).gridTemplateColumns.split(" ").length);
  await page.click("#grid li:first-child a.tile");
  await page.waitForSelector("#viewer[open] img.picture");
  out.title = await page.textContent("#view-title");
  // A swipe to the left: the next photo.
  await touch(page, [[[1, 300, 400]], [[1, 200, 405]], [[1, 100, 410]], [[1, 100, 410]]]);
  await page.waitForFunction((second) => document.getElementById("view-title").textContent === second, plan.second);
  out.afterSwipe = await page.textContent("#view-title");
  out.swipedSrc = await page.$eval("#view-body img.picture", (img) => decodeURIComponent(img.getAttribute("src")));
  // Two fingers apart: zoomed in, and the original takes the preview's place.
  await touch(page, [[[1, 180, 400], [2, 210, 400]], [[1, 150, 400], [2, 240, 400]], [[1, 100, 400], [2, 290, 400]],
    [[1, 100, 400], [2, 290, 400]]]);
  out.pinchZoomed = await page.$eval("#view-body img.picture", (img) => img.classList.contains("zoomed"));
  out.pinchSrc = await page.$eval("#view-body img.picture", (img) => decodeURIComponent(img.getAttribute("src")));
  out.pinchTitle = await page.textContent("#view-title");
  out.axe = await axe(page);
  out.errors = log.errors;
  await context.close();
  return out;
}

async function french(browser, plan) {
  const { context, page, log } = await open(browser, plan, { locale: "fr-FR" });
  const out = {};
  out.buttons = [await page.textContent("#view-list"), await page.textContent("#view-grid")];
  await page.click("#view-grid");
  await page.click("#grid li:first-child a.tile");
  await page.waitForSelector("#viewer[open] img.picture");
  out.full = await page.textContent("#view-full");
  out.slides = await page.textContent("#view-slides");
  out.axe = await axe(page);
  out.errors = log.errors;
  await context.close();
  return out;
}

async function main() {
  const plan = JSON.parse(process.argv[2]);
  const browser = await launchChromium(plan.chromium);
  try {
    return { desktop: await desktop(browser, plan), phone: await phone(browser, plan), fr: await french(browser, plan) };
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
