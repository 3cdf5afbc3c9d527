// The share links as a family uses them, in headless Chromium: Ann shares a folder with a
// password and an expiry from the browsing page (the Share dialog, Copy link, the QR code), sees
// it in "My links"; her cousin opens it in a fresh context (no account), enters the password,
// views a photo and downloads the ZIP; Ann asks for files with an upload-only link and the
// cousin sends one, seeing only his own; the administration page lists every link and its
// audit. Prints JSON {"steps": {name: result}, "consoleErrors": [...]} (checks:
// tests/integration/test_share_pages.py). The plan comes as JSON in the first argument.
"use strict";

const fs = require("fs");
const path = require("path");
const { launchChromium } = require("./launch");

const TIMEOUT = 20000;
const AXE = require.resolve("axe-core/axe.min.js");

// Violations above "minor" (WCAG 2 A and AA): "rule: element, ...".
async function axe(page) {
  // Evaluated, not added as a script tag: the pages' Content-Security-Policy refuses inline scripts.
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(fs.readFileSync(AXE, "utf8"));
  return page.evaluate(async () => (await window.axe.run(document, { runOnly: ["wcag2a", "wcag2aa"] })).violations
    .filter((v) => v.impact !== "minor")
    .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", ")));
}

async function main() {
  const plan = JSON.parse(process.argv[2]);
  const browser = await launchChromium(plan.chromium);
  const steps = {};
  const consoleErrors = [];
  let shot = 0;
  async function context(options) {
    const made = await browser.newContext(Object.assign({ baseURL: plan.base, acceptDownloads: true, ignoreHTTPSErrors: true,
      locale: plan.locale || "en-US" }, options));
    made.setDefaultTimeout(TIMEOUT);
    const page = await made.newPage();
    page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
    page.on("pageerror", (e) => consoleErrors.push("page error: " + e.message));
    return { made, page };
  }
  async function step(name, page, body) {
    try {
      steps[name] = (await body()) || {};
    } catch (error) {
      steps[name] = { error: String(error && error.message || error).split("\n")[0] };
    }
    if (page && plan.shots) {
      fs.mkdirSync(plan.shots, { recursive: true });
      await page.screenshot({ path: path.join(plan.shots, "share-" + String(++shot).padStart(2, "0") + "-" + name + ".png"), fullPage: true }).catch(() => {});
    }
  }
  async function pick(page, name) {
    await page.goto("/?action=browse#/", { waitUntil: "load" });
    // Nothing else selected (the page may still show an earlier selection).
    if (await page.isVisible("#act-clear")) await page.click("#act-clear");
    const row = page.locator("#entries tr", { has: page.locator("td.name a", { hasText: new RegExp("^" + name + "$") }) });
    await row.locator("td.pick input").check();
    await page.waitForSelector("#act-share:not([hidden])");
  }
  async function share(page, name, options) {
    await pick(page, name);
    await page.click("#act-share");
    const dialog = page.locator("dialog.share-dialog[open]");
    await dialog.waitFor();
    await dialog.locator("input[type=radio][value=" + options.mode + "]").check();
    await dialog.locator("select").selectOption(options.expiry);
    if (options.password) await dialog.locator("input[type=password]").fill(options.password);
    const axeDialog = await axe(page);
    await dialog.locator("button[type=submit]").click();
    await dialog.locator(".share-url").waitFor();
    const url = await dialog.locator(".share-url").inputValue();
    await dialog.locator(".share-copy").click();
    await dialog.locator("[role=status]", { hasText: /./ }).waitFor();
    const copied = await dialog.locator("[role=status]").textContent();
    const qr = dialog.locator("img.share-qr");
    await qr.evaluate((img) => img.complete || new Promise((done) => img.addEventListener("load", done)));
    const qrPng = (await qr.screenshot()).toString("base64");
    const axeResult = await axe(page);
    await dialog.locator("button", { hasText: /^Close$/ }).click();
    return { url, copied, qrPng, axeDialog, axeResult };
  }

  try {
    const ann = await context({ httpCredentials: { username: plan.username, password: plan.password } });
    let folderLink = "";
    let askLink = "";
    await step("share_folder", ann.page, async () => {
      const result = await share(ann.page, "Photos", { mode: "read", expiry: "7", password: plan.linkPassword });
      folderLink = result.url;
      return result;
    });
    await step("my_links", ann.page, async () => {
      await ann.page.click("#my-links");
      const dialog = ann.page.locator("dialog.share-dialog[open]");
      await dialog.locator("table.share-links tbody tr").first().waitFor();
      const rows = await dialog.locator("table.share-links tbody tr").evaluateAll((trs) => trs.map((tr) =>
        Array.from(tr.cells).slice(0, 4).map((c) => c.textContent)));
      const axeResult = await axe(ann.page);
      // Edit: a download limit of 50, saved and shown in the list.
      await dialog.locator("table.share-links tbody tr").first().locator("button", { hasText: /^Edit$/ }).click();
      const edit = ann.page.locator("dialog.share-dialog[open]").last();
      await edit.locator("input[type=number]").fill("50");
      const axeEdit = await axe(ann.page);
      await edit.locator("button[type=submit]").click();
      await dialog.locator("table.share-links tbody tr", { hasText: "of 50 downloads" }).waitFor();
      const edited = await dialog.locator("table.share-links tbody tr").first().evaluate((tr) => tr.cells[1].textContent);
      await dialog.locator("button", { hasText: /^Close$/ }).last().click();
      return { rows, axe: axeResult, axeEdit, edited };
    });

    // The cousin: a fresh browser context, no account.
    const cousin = await context({});
    await step("password_page", cousin.page, async () => {
      const answer = await cousin.page.goto(folderLink, { waitUntil: "load" });
      return { status: answer.status(), hasField: await cousin.page.isVisible("input[name=password]"),
        referrer: answer.headers()["referrer-policy"], axe: await axe(cousin.page) };
    });
    await step("wrong_password", cousin.page, async () => {
      await cousin.page.fill("input[name=password]", "not it");
      await cousin.page.click("button[type=submit]");
      await cousin.page.waitForSelector("p.message.error");
      return { alert: await cousin.page.textContent("p.message.error") };
    });
    await step("unlocked", cousin.page, async () => {
      await cousin.page.fill("input[name=password]", plan.linkPassword);
      await Promise.all([cousin.page.waitForNavigation(), cousin.page.click("button[type=submit]")]);
      await cousin.page.waitForSelector("#entries tr");
      const names = await cousin.page.$$eval("#entries td.name a", (as) => as.map((a) => a.lastChild.textContent));
      return { url: cousin.page.url(), facts: await cousin.page.textContent("#share-facts"), names,
        signIn: await cousin.page.isVisible("text=Sign in"), axe: await axe(cousin.page) };
    });
    await step("photo", cousin.page, async () => {
      await cousin.page.locator("#entries td.name a", { hasText: plan.photo }).click();
      const img = cousin.page.locator("#viewer[open] img");
      await img.waitFor();
      const width = await img.evaluate((i) => i.complete && i.naturalWidth ? i.naturalWidth
        : new Promise((done) => i.addEventListener("load", () => done(i.naturalWidth))));
      const axeResult = await axe(cousin.page);
      await cousin.page.click("#view-close");
      return { width, axe: axeResult };
    });
    await step("zip", cousin.page, async () => {
      const [download] = await Promise.all([cousin.page.waitForEvent("download"), cousin.page.click("#zip-all")]);
      const file = path.join(plan.downloads, "cousin.zip");
      await download.saveAs(file);
      return { file, name: download.suggestedFilename() };
    });

    await step("ask_for_files", ann.page, async () => {
      const result = await share(ann.page, "Inbox", { mode: "upload", expiry: "never" });
      askLink = result.url;
      return { url: result.url, axeDialog: result.axeDialog };
    });
    const sender = await context({ locale: "fr-FR" });
    await step("send_files", sender.page, async () => {
      await sender.page.goto(askLink, { waitUntil: "load" });
      await sender.page.setInputFiles("#upload-file", { name: "from-cousin.txt", mimeType: "text/plain", buffer: Buffer.from("hello Ann") });
      await sender.page.waitForSelector("#mine-list li");
      const mine = await sender.page.$$eval("#mine-list li", (lis) => lis.map((li) => li.textContent));
      return { mine, listingShown: await sender.page.isVisible("#listing"), text: await sender.page.textContent("main"),
        message: await sender.page.textContent("#message"), axe: await axe(sender.page) };
    });

    const admin = await context({});
    await step("admin_links", admin.page, async () => {
      await admin.page.goto("/?action=admin", { waitUntil: "load" });
      await admin.page.click("#tab-settings");
      await admin.page.waitForSelector("#share-links-admin tbody tr");
      const rows = await admin.page.$$eval("#share-links-admin tbody tr", (trs) => trs.map((tr) =>
        Array.from(tr.cells).slice(0, 2).map((c) => c.textContent)));
      const photos = admin.page.locator("#share-links-admin tbody tr", { hasText: "/Photos" });
      await photos.locator("button", { hasText: "Audit" }).click();
      await admin.page.waitForSelector("table.share-audit tbody tr");
      const audit = await admin.page.$$eval("table.share-audit tbody tr", (trs) => trs.map((tr) => tr.cells[2].textContent));
      const axeResult = await axe(admin.page);
      await admin.page.click("dialog.share-dialog[open] button");
      // The administrator revokes the upload-only link (the page asks first): it is gone at once.
      admin.page.on("dialog", (d) => d.accept());
      await admin.page.locator("#share-links-admin tbody tr", { hasText: "/Inbox" }).locator("button", { hasText: "Revoke" }).click();
      await admin.page.waitForFunction(() => !Array.from(document.querySelectorAll("#share-links-admin tbody tr"))
        .some((tr) => tr.textContent.includes("/Inbox")));
      const gone = await sender.page.goto(askLink, { waitUntil: "load" });
      return { rows, audit, axe: axeResult, goneStatus: gone.status(), goneText: await sender.page.textContent("h1") };
    });
    process.stdout.write(JSON.stringify({ steps, consoleErrors }));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + "\n");
  process.exit(1);
});
