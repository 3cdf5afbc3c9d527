// The browse page's resumable uploads in headless Chromium: a file sent while the browser goes
// offline in the middle and back completes by itself; a file whose upload a reload cut short,
// picked again, goes on from the server's offset (fewer bytes sent the second time). The caller
// holds the loopback's rate down (tc in the server's namespace) so that the middle can be caught.
//
// Usage: node resumable_page.js PLAN-JSON, the plan:
//   {base, chromium, credentials: {username, password}, folder: "/A/", offline: PATH, reload: PATH}
// Prints one JSON line: {offline: {middle, sawOffline, done, state}, requests (during the offline
// phase), reload: {size, first, second (bytes the page sent before and after the reload), done,
// state}, errors}.
"use strict";

const fs = require("fs");
const { launchChromium } = require("./launch");

const plan = JSON.parse(process.argv[2]);
const TIMEOUT = 180000;

async function openFolder(page) {
  await page.goto(plan.base + "/?action=browse#" + plan.folder);
  await page.waitForSelector("#upload-label", { state: "visible", timeout: 30000 });
}

// The share of the row's progress bar, 0 to 1.
function progress(page, name) {
  return page.evaluate((wanted) => {
    for (const li of document.querySelectorAll("#up-list li")) {
      if (li.querySelector(".up-name").textContent === wanted) {
        const bar = li.querySelector("progress");
        return bar.value / bar.max;
      }
    }
    return 0;
  }, name);
}

function rowState(page, name) {
  return page.evaluate((wanted) => {
    for (const li of document.querySelectorAll("#up-list li")) {
      if (li.querySelector(".up-name").textContent === wanted) {
        const info = li.querySelector(".up-info");
        return { text: info.textContent, done: info.classList.contains("st-done"),
          failed: info.classList.contains("st-failed") };
      }
    }
    return null;
  }, name);
}

async function waitFor(check, timeout = TIMEOUT) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (await check()) return true;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return false;
}

(async () => {
  const errors = [];
  const result = { errors };
  const browser = await launchChromium(plan.chromium);
  try {
    const context = await browser.newContext({ httpCredentials: plan.credentials });
    const page = await context.newPage();
    page.on("pageerror", (error) => errors.push(String(error)));
    page.on("dialog", (dialog) => dialog.accept());  // "Leave page?" on the reload
    await openFolder(page);

    // Offline in the middle, and back.
    const offlineName = plan.offline.split("/").pop();
    await page.setInputFiles("#upload-file", plan.offline);
    const middle = await waitFor(async () => (await progress(page, offlineName)) > 0.3);
    const requests = [];
    page.on("requestfailed", (request) => requests.push(request.method() + " failed"));
    page.on("requestfinished", (request) => requests.push(request.method()));
    await context.setOffline(true);
    let sawOffline = false;
    await waitFor(async () => {
      const state = await rowState(page, offlineName);
      sawOffline = sawOffline || (state && /offline|connection lost/.test(state.text));
      return sawOffline;
    }, 5000);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await context.setOffline(false);
    result.requests = requests;
    const done = await waitFor(async () => {
      const state = await rowState(page, offlineName);
      return state && (state.done || state.failed);
    });
    result.offline = { middle, sawOffline, done, state: await rowState(page, offlineName) };

    // A reload in the middle, then the same file again.
    const reloadName = plan.reload.split("/").pop();
    const size = fs.statSync(plan.reload).size;
    await page.setInputFiles("#upload-file", plan.reload);
    await waitFor(async () => (await progress(page, reloadName)) > 0.4);
    const first = await page.evaluate(() => MXUploads.stats.sent);
    await page.reload();
    await page.waitForSelector("#upload-label", { state: "visible", timeout: 30000 });
    await page.setInputFiles("#upload-file", plan.reload);
    const reloadDone = await waitFor(async () => {
      const state = await rowState(page, reloadName);
      return state && (state.done || state.failed);
    });
    const second = await page.evaluate(() => MXUploads.stats.sent);
    result.reload = { size, first, second, done: reloadDone, state: await rowState(page, reloadName) };
  } catch (error) {
    errors.push(String(error && error.stack || error));
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(result) + "\n");
})();
