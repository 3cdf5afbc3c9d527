// Drives the server's browsing and administration pages in headless Chromium, as a person
// would, and prints what it saw as JSON. The steps come as JSON in the first argument:
//
//   {"base": "http://127.0.0.1:3334", "chromium": "/usr/bin/chromium",
//    "credentials": {"username": "ann", "password": "secret"} (optional),
//    "steps": [{"op": "goto", "url": "/?action=browse"}, {"op": "rows"}, ...]}
//
// Every step yields one result, in order; a step that fails yields {"error": text} and the
// following steps still run. The checks belong to the caller (tests/integration/test_pages.py).
"use strict";

const fs = require("fs");
const { launchChromium } = require("./launch");

const STEP_TIMEOUT = 15000;

async function settle(page) {
  // Every page shows "busy" in #message while a call is under way.
  await page.waitForFunction(() => {
    const box = document.getElementById("message");
    return box && !box.classList.contains("busy");
  }, null, { timeout: STEP_TIMEOUT });
}

async function message(page) {
  return page.evaluate(() => {
    const box = document.getElementById("message");
    return { kind: box.className.replace("message", "").trim(), text: box.textContent };
  });
}

async function rows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll("#entries tr")).map((row) => ({
    name: row.querySelector("td.name a").textContent,
    kind: row.dataset.kind,
    path: row.dataset.path,
    href: row.querySelector("td.name a").getAttribute("href"),
  })));
}

async function crumbs(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("#crumbs a")).map((a) => a.textContent));
}

function exactly(name) {
  return new RegExp("^" + name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
}

function rowLink(page, name) {
  return page.locator("#entries td.name a").filter({ hasText: exactly(name) }).first();
}

function row(page, name) {
  return page.locator("#entries tr").filter({
    has: page.locator("td.name a").filter({ hasText: exactly(name) }) }).first();
}

// A download started by the page, or the error message it showed instead.
async function awaitDownload(page, start, savePath) {
  // Whichever comes second is left to time out: its rejection is caught here.
  const download = page.waitForEvent("download", { timeout: STEP_TIMEOUT }).then((d) => ({ d }));
  const refused = page.waitForFunction(() =>
    document.getElementById("message").classList.contains("error"), null, { timeout: STEP_TIMEOUT })
    .then(() => ({}));
  download.catch(() => {});
  refused.catch(() => {});
  await start();
  const first = await Promise.race([download, refused]);
  if (!first.d) {
    return { refused: true, message: await message(page) };
  }
  const failure = await first.d.failure();
  if (failure) {
    return { failure };
  }
  await first.d.saveAs(savePath);
  return { saved: savePath, suggested: first.d.suggestedFilename(), size: fs.statSync(savePath).size };
}

async function runStep(page, step) {
  switch (step.op) {
    case "goto": {
      // A refused page (401 after the credentials were tried) fails the navigation itself; its
      // last answer's status is reported all the same.
      let last = 0;
      const watch = (r) => {
        if (r.request().isNavigationRequest()) {
          last = r.status();
        }
      };
      page.on("response", watch);
      let response;
      try {
        response = await page.goto(step.url, { waitUntil: "load", timeout: STEP_TIMEOUT });
      } catch (error) {
        if (last === 0) {
          throw error;
        }
        return { status: last, failed: String(error.message || error).split("\n")[0] };
      } finally {
        page.off("response", watch);
      }
      const status = response ? response.status() : 0;
      if (status === 200 && step.settle !== false) {
        await settle(page);
      }
      return { status };
    }
    case "rows":
      return { rows: await rows(page), crumbs: await crumbs(page), message: await message(page),
               upHidden: await page.locator("#up").isHidden() };
    case "open": {
      await rowLink(page, step.name).click({ timeout: STEP_TIMEOUT });
      await page.waitForFunction((name) => {
        const links = document.querySelectorAll("#crumbs a");
        return links.length && links[links.length - 1].textContent === name;
      }, step.name, { timeout: STEP_TIMEOUT });
      await settle(page);
      return { hash: await page.evaluate(() => window.location.hash) };
    }
    case "up": {
      await page.click("#up", { timeout: STEP_TIMEOUT });
      await page.waitForFunction((count) => document.querySelectorAll("#crumbs a").length === count,
        step.crumbs, { timeout: STEP_TIMEOUT });
      await settle(page);
      return {};
    }
    case "download": {
      // Pictures, media and text open in the viewer first; its Download link saves the file.
      const result = await awaitDownload(page, async () => {
        await rowLink(page, step.name).click({ timeout: STEP_TIMEOUT });
        await page.waitForTimeout(100);
        if (await page.isVisible("#viewer[open]")) {
          await page.click("#view-download", { timeout: STEP_TIMEOUT });
        }
      }, step.save);
      if (await page.isVisible("#viewer[open]")) {
        await page.click("#view-close", { timeout: STEP_TIMEOUT });
      }
      return result;
    }
    case "zip": {
      for (const name of step.names) {
        await row(page, name).locator("input.pick-one").check({ timeout: STEP_TIMEOUT });
      }
      const label = await page.textContent("#zip");
      const result = await awaitDownload(page, () => page.click("#zip", { timeout: STEP_TIMEOUT }),
        step.save);
      result.label = label;
      return result;
    }
    case "upload": {
      // The upload controls exist only where the user may write.
      const visible = await page.isVisible("#upload-label");
      if (!visible) {
        return { visible, message: await message(page), rows: await rows(page) };
      }
      await page.setInputFiles("#upload-file", step.file, { timeout: STEP_TIMEOUT });
      await page.waitForFunction(() => document.querySelectorAll("#up-list li").length > 0 &&
        document.querySelectorAll("#up-list li").length ===
        document.querySelectorAll("#up-list .st-done, #up-list .st-failed").length, null, { timeout: STEP_TIMEOUT });
      await settle(page);
      return { visible, message: await message(page), rows: await rows(page),
        states: await page.$$eval("#up-list .up-info", (infos) => infos.map((i) => i.textContent)) };
    }
    case "admin": {
      // Users as listed ([display name, user name or tag]), then the settings and addresses tabs.
      const users = await page.$$eval("#user-list button", (buttons) => buttons.map((b) =>
        Array.from(b.children).map((c) => c.textContent)));
      const first = await message(page);
      let settings = {}, addresses = [];
      if (step.tabs !== false && first.kind === "") {
        await page.click("#tab-settings", { timeout: STEP_TIMEOUT });
        await settle(page);
        settings = await page.evaluate(() => ({
          port: document.getElementById("s-port").value,
          local: document.getElementById("s-local").checked,
          auth: document.getElementById("s-auth").checked,
          gateway: document.getElementById("gw-state").textContent }));
        await page.click("#tab-addresses", { timeout: STEP_TIMEOUT });
        await page.waitForSelector("#addresses li", { timeout: STEP_TIMEOUT });
        await settle(page);
        addresses = await page.$$eval("#addresses code", (codes) => codes.map((c) => c.textContent));
        await page.click("#tab-users", { timeout: STEP_TIMEOUT });
      }
      return { users, settings, addresses, message: first };
    }
    case "message":
      return message(page);
    case "click": {
      // A button or link, then the call it starts.
      await page.click(step.selector, { timeout: STEP_TIMEOUT });
      await settle(page);
      return { message: await message(page) };
    }
    case "user": {
      // The Edit or Delete button of the user listed with that display name.
      // Opens the user listed with that display name; "delete" then deletes it.
      await page.locator("#user-list button").filter({
        has: page.locator("span").filter({ hasText: exactly(step.name) }) }).first().click({ timeout: STEP_TIMEOUT });
      await settle(page);
      if (step.action === "delete") {
        await page.click("#f-delete", { timeout: STEP_TIMEOUT });
        await settle(page);
      }
      return { message: await message(page) };
    }
    case "fill":
      if (step.check !== undefined) {
        await page.setChecked(step.selector, step.check, { timeout: STEP_TIMEOUT });
      } else {
        await page.fill(step.selector, step.value, { timeout: STEP_TIMEOUT });
      }
      return {};
    case "slow":
      // From here on, the calls of the page's SOAP operation step.call are held step.ms before
      // they go out: a slow server for that operation.
      await page.route("**/*", async (route) => {
        const request = route.request();
        if (request.method() === "POST" && (request.postData() || "").includes(step.call)) {
          await new Promise((resolve) => setTimeout(resolve, step.ms));
        }
        await route.continue();
      });
      return {};
    case "wait":
      await page.waitForTimeout(step.ms);
      return {};
    case "tree":
      // The nodes of the administration page's tree of the chosen user.
      return { nodes: await page.$$eval("#tree .node strong", (names) => names.map((n) => n.textContent)) };
    case "rights":
      // The share form's plain choice, and the tags of every node of the tree once it shows
      // the shares' folders.
      await page.waitForSelector("#tree li li li .node", { timeout: STEP_TIMEOUT });
      await settle(page);
      return page.evaluate(() => {
        const picked = document.querySelector('input[name="share-rights"]:checked');
        const tags = {};
        document.querySelectorAll("#tree li").forEach((li) => {
          tags[li.dataset.path] = Array.from(li.querySelector(".node").querySelectorAll(".tag")).map((t) => t.textContent);
        });
        return { picked: picked && picked.value, tags };
      });
    case "screenshot":
      await page.screenshot({ path: step.path, fullPage: true });
      return {};
    default:
      throw new Error("unknown step " + step.op);
  }
}

async function main() {
  const plan = JSON.parse(process.argv[2]);
  const browser = await launchChromium(plan.chromium);
  const results = [];
  const consoleErrors = [];
  try {
    const context = await browser.newContext({
      baseURL: plan.base,
      acceptDownloads: true,
      httpCredentials: plan.credentials || undefined,
    });
    const page = await context.newPage();
    // Confirmations (deleting a user) are accepted.
    page.on("dialog", (dialog) => dialog.accept());
    page.on("pageerror", (error) => consoleErrors.push(String(error)));
    page.on("console", (msg) => {
      if (msg.type() === "error") {
        consoleErrors.push(msg.text());
      }
    });
    for (const step of plan.steps) {
      try {
        results.push(await runStep(page, step));
      } catch (error) {
        results.push({ error: String(error && error.message ? error.message : error) });
      }
    }
    await context.close();
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify({ results, consoleErrors }) + "\n");
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + "\n");
  process.exit(1);
});
