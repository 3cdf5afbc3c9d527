// Plays one story of a person using the server's pages in headless Chromium and prints what it
// saw as JSON: {"steps": {name: result}, "consoleErrors": [...]}. The story and its data come
// as JSON in the first argument (see tests/integration/test_pages_scenario.py, which holds
// every check). A step that throws records {"error": text}; the later steps still run, so one
// missing server feature does not hide the others.
"use strict";

const fs = require("fs");
const path = require("path");
const { launchChromium } = require("./launch");

const TIMEOUT = 20000;
const AXE = require.resolve("axe-core/axe.min.js");

// The accessibility rules (WCAG 2 A and AA) the page breaks as it stands: "rule: element, ...".
async function axe(page) {
  // Evaluated through the debugging protocol: a script element added to the page would be an
  // inline script, which the pages' Content-Security-Policy refuses.
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(fs.readFileSync(AXE, "utf8"));
  return page.evaluate(async () => (await window.axe.run(document, { runOnly: ["wcag2a", "wcag2aa"] })).violations
    .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", ")));
}

function launch(plan) {
  return launchChromium(plan.chromium, ["--autoplay-policy=no-user-gesture-required"]);
}

class Story {
  constructor(plan, browser) {
    this.plan = plan;
    this.browser = browser;
    this.steps = {};
    this.consoleErrors = [];
    this.responses = [];
    this.failed = [];
    this.shot = 0;
  }

  async context(options) {
    const context = await this.browser.newContext(Object.assign({ baseURL: this.plan.base, acceptDownloads: true }, options));
    context.setDefaultTimeout(TIMEOUT);
    const page = await context.newPage();
    page.on("console", (m) => { if (m.type() === "error") this.consoleErrors.push(m.text()); });
    page.on("pageerror", (e) => this.consoleErrors.push("page error: " + e.message));
    page.on("response", (r) => {
      this.responses.push({ url: r.url(), status: r.status(), method: r.request().method() });
      if (r.status() >= 400) this.failed.push(r.status() + " " + r.request().method() + " " + r.url());
    });
    return { context, page };
  }

  async step(name, page, body) {
    try {
      this.steps[name] = (await body()) || {};
    } catch (error) {
      this.steps[name] = { error: String(error && error.message || error).split("\n")[0] };
      // A dialog left open by the failed step would block the next ones.
      if (page) await page.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close())).catch(() => {});
    }
    if (page && this.plan.shots) {
      const file = path.join(this.plan.shots, String(++this.shot).padStart(2, "0") + "-" + this.plan.story + "-" + name + ".png");
      await page.screenshot({ path: file, fullPage: true }).catch(() => {});
    }
  }
}

// The page is idle: no call under way.
async function settle(page) {
  await page.waitForFunction(() => {
    const box = document.getElementById("message");
    return box && !box.classList.contains("busy");
  }, null, { timeout: TIMEOUT });
}

function rows(page) {
  return page.$$eval("#entries tr", (trs) => trs.map((tr) => ({
    name: tr.dataset.name, kind: tr.dataset.kind, size: tr.querySelector("td.size").textContent,
    date: tr.querySelector("td.date").textContent })));
}

function messageOf(page) {
  return page.$eval("#message", (box) => ({ kind: box.className.replace("message", "").trim(), text: box.textContent }));
}

async function openRow(page, name) {
  const exact = new RegExp("^" + name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
  await page.locator("#entries td.name a").filter({ hasText: exact }).first().click();
}

// --- Stories ------------------------------------------------------------------------------

async function firstRun(s) {
  const p = s.plan;
  const { page } = await s.context({});
  await s.step("landing", page, async () => {
    await page.goto("/", { waitUntil: "load" });
    return { url: page.url().replace(p.base, "") };
  });
  await s.step("setup", page, async () => {
    if (!page.url().includes("action=admin")) await page.goto("/?action=admin#setup", { waitUntil: "load" });
    await settle(page);
    return { setupVisible: await page.isVisible("#setup-1"), heading: await page.textContent("#setup-title") };
  });
  await s.step("account", page, async () => {
    await page.fill("#setup-name", "Grandma");
    await page.fill("#setup-password", p.password);
    await page.fill("#setup-password-again", p.password);
    const username = await page.inputValue("#setup-username");
    await page.click("#setup-next1");
    await page.waitForSelector("#setup-2", { state: "visible" });
    return { username };
  });
  await s.step("picker", page, async () => {
    await page.click("#setup-choose");
    await page.fill("#pick-path", p.shareParent);
    await page.press("#pick-path", "Enter");
    await page.locator("#pick-list button", { hasText: p.shareLeaf }).click();
    await page.waitForFunction((want) => document.getElementById("pick-path").value === want, p.shareDir);
    await settle(page);
    await page.click("#pick-this");
    return { real: await page.inputValue("#setup-real"), name: await page.inputValue("#setup-share-name") };
  });
  await s.step("share", page, async () => {
    await page.check("#setup-change");
    await page.click("#setup-next2");
    await page.waitForSelector("#setup-3", { state: "visible" });
    await settle(page);
    return { done: await page.textContent("#setup-done-text"), message: await messageOf(page),
      addresses: await page.$$eval("#setup-addresses code", (c) => c.map((x) => x.textContent)) };
  });
  await s.step("tree", page, async () => {
    await page.click("#setup-finish");
    await page.waitForSelector("#tree li li .node");
    await settle(page);
    return {
      users: await page.$$eval("#user-list button", (b) => b.map((x) => x.textContent)),
      nodes: await page.$$eval("#tree li", (lis) => lis.map((li) => ({ path: li.dataset.path,
        tags: Array.from(li.querySelector(".node").querySelectorAll(".tag")).map((t) => t.textContent) }))),
      unsaved: await page.isVisible("#savebar"), axe: await axe(page),
    };
  });
  await s.step("unsavedSurvivesReload", page, async () => {
    await page.click("#add-user");
    await page.fill("#f-displayname", "Tom");
    await page.fill("#f-username", "tom");
    // A new account needs a password: the form says so and sends nothing.
    const calls = s.responses.length;
    await page.click("#f-apply");
    await settle(page);
    const withoutPassword = Object.assign(await messageOf(page), { calls: s.responses.length - calls,
      focused: await page.evaluate(() => document.activeElement.id) });
    await page.fill("#f-password", "tom's password");
    await page.fill("#f-password-again", "tom's password");
    await page.click("#f-apply");
    await settle(page);
    const before = await page.textContent("#unsaved");
    await page.reload({ waitUntil: "load" });
    await settle(page);
    const after = await page.textContent("#unsaved");
    const users = await page.$$eval("#user-list button", (b) => b.length);
    await page.click("#discard");
    await page.waitForLoadState("load");
    await settle(page);
    return { withoutPassword, before, after, usersAfterReload: users, usersAfterDiscard: await page.$$eval("#user-list button", (b) => b.length),
      barAfterDiscard: await page.isVisible("#savebar") };
  });
  await s.step("settings", page, async () => {
    await page.click("#tab-settings");
    await settle(page);
    await page.waitForSelector("#https:not([hidden])", { timeout: 10000 }).catch(() => {});
    return { port: await page.inputValue("#s-port"), httpsHidden: await page.isHidden("#https"),
      fingerprint: await page.textContent("#fingerprint"), gateway: await page.textContent("#gw-state") };
  });
  // Unticking "only from this computer" without a password: the page says why before any call,
  // and Apply sends nothing.
  await s.step("openToAll", page, async () => {
    const hint = await page.textContent("#s-remote-hint");
    const warnBefore = await page.isVisible("#s-remote-warn");
    await page.setChecked("#s-auth", false);
    await page.setChecked("#s-local", false);
    const warnAfter = await page.isVisible("#s-remote-warn");
    const calls = s.responses.length;
    await page.click("#s-apply");
    await page.waitForTimeout(300);
    const result = { hint, warnBefore, warnAfter, warning: await page.textContent("#s-remote-warn"),
      callsOnApply: s.responses.length - calls, focused: await page.evaluate(() => document.activeElement.id),
      axe: await axe(page) };
    await page.setChecked("#s-auth", true);
    result.warnWithPassword = await page.isVisible("#s-remote-warn");
    await page.setChecked("#s-local", true);
    return result;
  });
}

async function grandma(s) {
  const p = s.plan;
  const { context, page } = await s.context({ httpCredentials: { username: p.username, password: p.password } });
  await s.step("home", page, async () => {
    await page.goto("/?action=browse#/", { waitUntil: "load" });
    await settle(page);
    return { rows: await rows(page), who: await page.textContent("#who"), title: await page.title() };
  });
  await s.step("folder", page, async () => {
    await openRow(page, p.share);
    await page.waitForFunction((n) => document.getElementById("title").textContent === n, p.share);
    await settle(page);
    return { rows: await rows(page), hash: await page.evaluate(() => location.hash), title: await page.title(),
      uploadVisible: await page.isVisible("#upload-label"),
      focusInList: await page.evaluate(() => !!document.activeElement.closest("#entries")) };
  });
  await s.step("sortBySize", page, async () => {
    await page.click("#listing th.size button");
    const first = await rows(page);
    await page.click("#listing th.size button");
    return { descending: first.map((r) => r.name), ascending: (await rows(page)).map((r) => r.name),
      sort: await page.getAttribute("#listing th.size", "aria-sort") };
  });
  await s.step("filter", page, async () => {
    await page.fill("#filter", p.filter);
    const filtered = (await rows(page)).map((r) => r.name);
    await page.fill("#filter", "");
    return { filtered };
  });
  await s.step("deepLink", page, async () => {
    const other = await context.newPage();
    await other.goto("/?action=browse" + p.deepHash, { waitUntil: "load" });
    await settle(other);
    const result = { title: await other.textContent("#title"), rows: (await rows(other)).map((r) => r.name) };
    await other.close();
    return result;
  });
  await s.step("picture", page, async () => {
    await openRow(page, p.pictures[0]);
    await page.waitForFunction(() => { const i = document.querySelector("#view-body img"); return i && i.complete && i.naturalWidth > 0; });
    const first = await page.$eval("#view-body img", (i) => ({ alt: i.alt, width: i.naturalWidth }));
    await page.click("#view-next");
    await page.waitForFunction((n) => document.getElementById("view-title").textContent === n, p.pictures[1]);
    await page.waitForFunction(() => { const i = document.querySelector("#view-body img"); return i && i.complete && i.naturalWidth > 0; });
    const second = await page.textContent("#view-title");
    await page.click("#view-close");
    return { first, second };
  });
  await s.step("markdown", page, async () => {
    await openRow(page, p.markdown);
    await page.waitForSelector("#view-body .md");
    const result = await page.$eval("#view-body .md", (md) => ({ h: md.querySelector("h2") && md.querySelector("h2").textContent,
      strong: md.querySelector("strong") && md.querySelector("strong").textContent, scripts: md.querySelectorAll("script,img,iframe").length,
      links: Array.from(md.querySelectorAll("a")).map((a) => a.href),
      text: md.textContent }));
    await page.click("#view-close");
    return result;
  });
  await s.step("video", page, async () => {
    const before = s.responses.length;
    await openRow(page, p.video);
    await page.waitForSelector("#media");
    await page.evaluate(() => document.getElementById("media").play().catch(() => {}));
    await page.waitForFunction(() => document.getElementById("media").readyState >= 1);
    const duration = await page.$eval("#media", (m) => m.duration);
    const seekTo = await page.evaluate(() => new Promise((resolve) => {
      const m = document.getElementById("media");
      const to = isFinite(m.duration) ? m.duration / 2 : 1;
      const timer = setTimeout(() => resolve({ to, seeked: false, at: m.currentTime }), 8000);
      m.addEventListener("seeked", () => { clearTimeout(timer); resolve({ to, seeked: true, at: m.currentTime }); }, { once: true });
      m.currentTime = to;
    }));
    await page.waitForTimeout(300);
    const media = s.responses.slice(before).filter((r) => decodeURIComponent(r.url).endsWith("/" + p.video));
    await page.click("#view-close");
    return { duration, seek: seekTo, statuses: media.map((r) => r.status) };
  });
  await s.step("upload", page, async () => {
    await page.evaluate(() => {
      window.__progress = 0;
      const send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function (body) {
        this.upload.addEventListener("progress", () => { window.__progress++; });
        return send.call(this, body);
      };
    });
    const files = p.uploads.map((u) => ({ name: u.name, text: u.text, repeat: u.repeat }));
    const drop = await page.evaluateHandle((list) => {
      const data = new DataTransfer();
      list.forEach((f) => data.items.add(new File([f.text.repeat(f.repeat)], f.name, { type: "text/plain" })));
      return data;
    }, files);
    await page.dispatchEvent("#card", "dragenter", { dataTransfer: drop });
    await page.dispatchEvent("#card", "dragover", { dataTransfer: drop });
    const highlighted = await page.$eval("#card", (c) => c.classList.contains("drop"));
    await page.dispatchEvent("#card", "drop", { dataTransfer: drop });
    await page.waitForSelector("#replace[open]");
    const prompt = await page.textContent("#replace-title");
    await page.click("#replace-yes");
    await page.waitForFunction((n) => document.querySelectorAll("#up-list .st-done, #up-list .st-failed").length === n, files.length, { timeout: 60000 });
    await settle(page);
    return { highlighted, prompt, progressEvents: await page.evaluate(() => window.__progress),
      states: await page.$$eval("#up-list li", (lis) => lis.map((li) => li.querySelector(".up-info").textContent)),
      total: await page.textContent("#up-total"), rows: (await rows(page)).map((r) => r.name) };
  });
  await s.step("zip", page, async () => {
    await page.click("#up-close");
    const label = await page.textContent("#zip");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#zip")]);
    const failure = await download.failure();
    if (failure) return { label, failure };
    await download.saveAs(p.zipSave);
    return { label, suggested: download.suggestedFilename(), saved: p.zipSave };
  });
  await s.step("signOut", page, async () => {
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().includes("action=signout")),
      page.click("#signout")]);
    await page.waitForFunction(() => document.getElementById("signin").offsetParent !== null);
    return { status: response.status(), title: await page.textContent("#title") };
  });
}

async function guestAndNamed(s) {
  const p = s.plan;
  const { page } = await s.context({ httpCredentials: { username: p.username, password: p.password } });
  await s.step("asGuest", page, async () => {
    await page.goto("/?action=browse#/" + encodeURIComponent(p.guestFolder) + "/", { waitUntil: "load" });
    await settle(page);
    return { who: await page.textContent("#who"), signin: await page.isVisible("#signin"),
      signinHref: await page.getAttribute("#signin", "href"), rows: (await rows(page)).map((r) => r.name),
      uploadVisible: await page.isVisible("#upload-label") };
  });
  await s.step("signIn", page, async () => {
    // The server's sign-in page, filled as a person does.
    await page.click("#signin");
    await page.fill("#signin-user", p.username);
    await page.fill("#signin-password", p.password);
    await page.click("#signin-go");
    await page.waitForURL(/action=browse/);
    await settle(page);
    await page.waitForFunction(() => document.getElementById("signout").offsetParent !== null);
    return { url: page.url().replace(p.base, ""), who: await page.textContent("#who"), rows: (await rows(page)).map((r) => r.name) };
  });
}

async function looks(s) {
  const p = s.plan;
  const creds = { httpCredentials: { username: p.username, password: p.password } };
  for (const [name, options] of [["phone", { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true }],
    ["dark", { colorScheme: "dark" }], ["french", { locale: "fr-FR" }]]) {
    const { context, page } = await s.context(Object.assign({}, creds, options));
    await s.step(name + "Browse", page, async () => {
      await page.goto("/?action=browse" + p.deepHash, { waitUntil: "load" });
      await settle(page);
      return await page.evaluate(() => {
        const small = Array.from(document.querySelectorAll("button, a.button, #entries td.name a, input[type=search]"))
          .filter((e) => e.offsetParent !== null).filter((e) => e.getBoundingClientRect().height < 40)
          .map((e) => e.id || e.textContent);
        return { scrollWidth: document.documentElement.scrollWidth, smallTargets: small,
          background: getComputedStyle(document.body).backgroundColor, nameHeader: document.querySelector("th[data-sort=name] button").textContent,
          zip: document.getElementById("zip").textContent, lang: document.documentElement.lang };
      });
    });
    await s.step(name + "Admin", page, async () => {
      await page.goto("/?action=admin", { waitUntil: "load" });
      await settle(page);
      return await page.evaluate(() => ({ scrollWidth: document.documentElement.scrollWidth,
        background: getComputedStyle(document.body).backgroundColor, tab: document.getElementById("tab-users").textContent }));
    });
    await context.close();
  }
}

async function bigFolder(s) {
  const p = s.plan;
  const { page } = await s.context({ httpCredentials: { username: p.username, password: p.password } });
  await s.step("big", page, async () => {
    await page.goto("/?action=browse#/", { waitUntil: "load" });
    await settle(page);
    const started = Date.now();
    await page.evaluate((h) => { location.hash = h; }, p.deepHash);
    await page.waitForFunction(() => document.querySelectorAll("#entries tr").length >= 200, null, { timeout: 60000 });
    const firstMs = Date.now() - started;
    await page.waitForFunction((n) => document.querySelectorAll("#entries tr").length === n, p.count, { timeout: 60000 });
    const ms = Date.now() - started;
    const sortStart = Date.now();
    await page.click("#listing th.size button");
    // The first rows come at once, the rest in slices.
    await page.waitForFunction((n) => document.querySelectorAll("#entries tr").length === n, p.count, { timeout: 60000 });
    const sortMs = Date.now() - sortStart;
    return { firstMs, ms, sortMs, rows: await page.$$eval("#entries tr", (r) => r.length),
      firstAfterSort: await page.$eval("#entries tr", (r) => r.dataset.name) };
  });
}

// --- Tidying a folder: new folder, rename, select, drag, move, copy, delete, undo, restore ------

function rowSel(name) { return '#entries tr[data-name="' + name.replace(/["\\]/g, "\\$&") + '"]'; }
const names = async (page) => (await rows(page)).map((r) => r.name);
async function waitRow(page, name, present) {
  await page.waitForFunction(([sel, want]) => !!document.querySelector(sel) === want, [rowSel(name), present]);
}
async function pick(page, name, modifiers) {
  await page.click(rowSel(name) + " .pick-one", modifiers ? { modifiers } : {});
}
// Clears the selection where there is one.
async function unpick(page) { if (await page.isVisible("#act-clear")) await page.click("#act-clear"); }
function shown(page, id) { return page.isVisible("#" + id); }
async function actionsShown(page) {
  const out = {};
  for (const id of ["new-folder", "trash-open", "actions", "act-rename", "act-move", "act-copy", "act-delete"]) {
    out[id] = await shown(page, id);
  }
  return out;
}
// Controls smaller than a finger, and whether anything reaches past the screen's width.
function fits(page) {
  return page.evaluate(() => ({ scrollWidth: document.documentElement.scrollWidth,
    smallTargets: Array.from(document.querySelectorAll("button, a.button, #entries td.name a, input[type=search]"))
      .filter((e) => e.offsetParent !== null).filter((e) => e.getBoundingClientRect().height < 40)
      .map((e) => e.id || e.textContent) }));
}

async function tidy(s) {
  const p = s.plan;
  const { page } = await s.context({ httpCredentials: { username: p.username, password: p.password } });
  const folderHash = "#/" + encodeURIComponent(p.share) + "/";
  await s.step("open", page, async () => {
    await page.goto("/?action=browse" + folderHash, { waitUntil: "load" });
    await settle(page);
    return { rows: await names(page), shown: await actionsShown(page) };
  });
  await s.step("newFolder", page, async () => {
    await page.click("#new-folder");
    await page.fill("#name-input", p.newFolder);
    await page.click("#name-ok");
    await waitRow(page, p.newFolder, true);
    await settle(page);
    return { rows: await names(page), message: await messageOf(page),
      selected: await page.$eval(rowSel(p.newFolder), (r) => r.classList.contains("selected")) };
  });
  await s.step("rename", page, async () => {
    await unpick(page);
    await pick(page, p.rename[0]);
    const shownOne = await actionsShown(page);
    await page.keyboard.press("F2");
    await page.waitForSelector(rowSel(p.rename[0]) + " input.rename");
    await page.fill(rowSel(p.rename[0]) + " input.rename", p.rename[1]);
    await page.keyboard.press("Enter");
    await waitRow(page, p.rename[1], true);
    await settle(page);
    return { rows: await names(page), message: await messageOf(page), shown: shownOne,
      focused: await page.evaluate(() => document.activeElement.closest("tr") && document.activeElement.closest("tr").dataset.name) };
  });
  await s.step("selectRange", page, async () => {
    await unpick(page);
    await pick(page, p.range[0]);
    await pick(page, p.range[1], ["Shift"]);
    const range = await page.$$eval("#entries tr.selected", (r) => r.map((x) => x.dataset.name));
    const count = await page.textContent("#picked-count");
    const axeBar = await axe(page);
    await page.keyboard.press("Escape");
    const afterEscape = await page.$$eval("#entries tr.selected", (r) => r.length);
    await page.click("#filter");
    await page.click("h1");
    await page.keyboard.press("Control+a");
    const all = await page.$$eval("#entries tr.selected", (r) => r.length);
    await unpick(page);
    return { range, count, afterEscape, all, rows: (await names(page)).length, axe: axeBar };
  });
  await s.step("dragIntoFolder", page, async () => {
    await page.dragAndDrop(rowSel(p.drag[0]) + " td.name a", rowSel(p.drag[1]));
    await waitRow(page, p.drag[0], false);
    await settle(page);
    return { rows: await names(page), message: await messageOf(page) };
  });
  await s.step("moveTo", page, async () => {
    await pick(page, p.move[0]);
    await page.click("#act-move");
    await page.waitForSelector("#target[open]");
    await page.waitForFunction(() => document.querySelectorAll("#target-list button").length > 0);
    const here = await page.isDisabled("#target-ok");
    await page.locator("#target-list button", { hasText: p.move[1] }).click();
    await page.waitForFunction(() => !document.getElementById("target-ok").disabled);
    const title = await page.textContent("#target-title");
    const axeDialog = await axe(page);
    await page.click("#target-ok");
    await waitRow(page, p.move[0], false);
    await settle(page);
    return { title, disabledHere: here, rows: await names(page), message: await messageOf(page), axe: axeDialog };
  });
  await s.step("dragOntoCrumb", page, async () => {
    await page.click(rowSel(p.move[1]) + " td.name a");
    await waitRow(page, p.move[0], true);
    await settle(page);
    const inside = await names(page);
    await page.dragAndDrop(rowSel(p.move[0]) + " td.name a", "#crumbs li:nth-child(2) a");
    await waitRow(page, p.move[0], false);
    await settle(page);
    const left = await names(page);
    await page.click("#crumbs li:nth-child(2) a");
    await waitRow(page, p.move[0], true);
    await settle(page);
    return { inside, left, back: await names(page), message: await messageOf(page) };
  });
  await s.step("renameFolder", page, async () => {
    await unpick(page);
    await pick(page, p.renameFolder[0]);
    await page.click("#act-rename");
    await page.fill(rowSel(p.renameFolder[0]) + " input.rename", p.renameFolder[1]);
    await page.keyboard.press("Enter");
    await waitRow(page, p.renameFolder[1], true);
    await settle(page);
    return { rows: await names(page), message: await messageOf(page) };
  });
  await s.step("copyTo", page, async () => {
    await unpick(page);
    await pick(page, p.copy[0]);
    await page.click("#act-copy");
    await page.waitForSelector("#target[open]");
    await page.locator("#target-list button", { hasText: p.copy[1] }).click();
    await page.waitForFunction(() => !document.getElementById("target-ok").disabled);
    await page.click("#target-ok");
    await settle(page);
    await page.waitForFunction(() => /Copied/.test(document.getElementById("message").textContent));
    return { rows: await names(page), message: await messageOf(page) };
  });
  await s.step("deleteAndUndo", page, async () => {
    await unpick(page);
    await pick(page, p.undo);
    await page.keyboard.press("Delete");
    await waitRow(page, p.undo, false);
    await page.waitForSelector("#notice", { state: "visible" });
    const notice = await page.textContent("#notice-text");
    const gone = await names(page);
    await page.click("#notice-undo");
    await waitRow(page, p.undo, true);
    await settle(page);
    return { notice, gone, back: await names(page), message: await messageOf(page), noticeAfter: await shown(page, "notice") };
  });
  await s.step("deleteThenRestore", page, async () => {
    await unpick(page);
    await pick(page, p.restore);
    await page.click("#act-delete");
    await waitRow(page, p.restore, false);
    await page.waitForSelector("#notice", { state: "visible" });
    const started = Date.now();
    // The notice leaves by itself after 10 seconds.
    await page.waitForSelector("#notice", { state: "hidden", timeout: 15000 });
    const noticeMs = Date.now() - started;
    await page.click("#trash-open");
    await page.waitForSelector("#trash[open]");
    await page.waitForFunction(() => !document.getElementById("trash-message").classList.contains("busy"));
    const listed = await page.$$eval("#trash-list .up-name", (n) => n.map((x) => x.textContent));
    const emptyShown = await page.isVisible("#trash-empty");
    const axeTrash = await axe(page);
    await page.click('#trash-list button[aria-label="Restore ' + p.restore + '"]');
    await page.waitForFunction(() => document.getElementById("trash-message").classList.contains("info"));
    const trashMessage = await page.textContent("#trash-message");
    await page.waitForFunction(() => !document.getElementById("trash-message").classList.contains("busy"));
    const after = await page.$$eval("#trash-list .up-name", (n) => n.map((x) => x.textContent));
    await page.click("#trash-close");
    await waitRow(page, p.restore, true);
    return { noticeMs, listed, emptyShown, trashMessage, after, rows: await names(page), axe: axeTrash };
  });
  await s.step("readOnly", page, async () => {
    await page.goto("/?action=browse#/" + encodeURIComponent(p.readOnly) + "/", { waitUntil: "load" });
    await settle(page);
    const before = await actionsShown(page);
    await page.click("#entries tr .pick-one");
    const picked = await actionsShown(page);
    // The Delete key does nothing where deleting is not allowed.
    await page.keyboard.press("Delete");
    await page.waitForTimeout(300);
    return { before, picked, rows: await names(page), message: await messageOf(page) };
  });
  await s.step("refused", page, async () => {
    await page.goto("/?action=browse" + folderHash, { waitUntil: "load" });
    await settle(page);
    await page.dragAndDrop(rowSel(p.refuseDrag[0]) + " td.name a", rowSel(p.refuseDrag[1]));
    await page.waitForFunction(() => document.getElementById("message").classList.contains("error"));
    return { message: await messageOf(page), rows: await names(page) };
  });
  // Someone has the file open through a connected drive: its WebDAV lock keeps the page's delete out.
  await s.step("lockedFile", page, async () => {
    const locked = await page.evaluate(async (target) => {
      const body = '<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>' +
        "<D:locktype><D:write/></D:locktype></D:lockinfo>";
      const r = await fetch(target, { method: "LOCK", body, headers: { "Content-Type": "application/xml" } });
      return r.status;
    }, "/" + encodeURIComponent(p.share) + "/" + encodeURIComponent(p.locked));
    const before = (await messageOf(page)).text;
    await unpick(page);
    await pick(page, p.locked);
    await page.keyboard.press("Delete");
    await page.waitForFunction((previous) => {
      const box = document.getElementById("message");
      return box.classList.contains("error") && box.textContent !== previous;
    }, before);
    return { locked, message: await messageOf(page), rows: await names(page), axe: await axe(page) };
  });
}

// The administrator's Deleted files: what everyone deleted, with who did, and emptying it (offered
// also once only her own items are left).
async function emptyTrash(s) {
  const p = s.plan;
  const { page } = await s.context({ httpCredentials: { username: p.username, password: p.password } });
  page.on("dialog", (d) => d.accept());
  await s.step("adminTrash", page, async () => {
    await page.goto("/?action=browse#/", { waitUntil: "load" });
    await settle(page);
    await page.click("#trash-open");
    await page.waitForSelector("#trash[open]");
    await page.waitForFunction(() => !document.getElementById("trash-message").classList.contains("busy"));
    const items = await page.$$eval("#trash-list .trash-item", (li) => li.map((x) => x.textContent));
    const emptyShown = await page.isVisible("#trash-empty");
    // Its name was taken meanwhile: it comes back under another.
    await page.click('#trash-list button[aria-label="Restore ' + p.restore + '"]');
    await page.waitForFunction(() => document.getElementById("trash-message").classList.contains("info"));
    const restored = await page.textContent("#trash-message");
    const left = await page.$$eval("#trash-list .trash-item", (li) => li.map((x) => x.textContent));
    const emptyShownOwn = await page.isVisible("#trash-empty");
    await page.click("#trash-empty");
    await page.waitForFunction((before) => document.getElementById("trash-message").classList.contains("info") &&
      document.getElementById("trash-message").textContent !== before, restored);
    return { items, emptyShown, restored, left, emptyShownOwn, message: await page.textContent("#trash-message"),
      after: await page.$$eval("#trash-list .trash-item", (li) => li.length) };
  });
}

// The phone, in French and dark: a long press picks a row, the bar and the notice fit.
async function tidyPhone(s) {
  const p = s.plan;
  const { page } = await s.context({ httpCredentials: { username: p.username, password: p.password },
    viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: "fr-FR", colorScheme: "dark" });
  await s.step("longPress", page, async () => {
    await page.goto("/?action=browse#/" + encodeURIComponent(p.share) + "/", { waitUntil: "load" });
    await settle(page);
    const box = await page.locator(rowSel(p.phone) + " td.name a").boundingBox();
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    await page.evaluate(([sel, cx, cy]) => {
      const target = document.querySelector(sel);
      const touch = new Touch({ identifier: 1, target, clientX: cx, clientY: cy });
      target.dispatchEvent(new TouchEvent("touchstart", { touches: [touch], targetTouches: [touch], changedTouches: [touch], bubbles: true }));
    }, [rowSel(p.phone) + " td.name a", x, y]);
    await page.waitForTimeout(700);
    await page.evaluate(([sel, cx, cy]) => {
      const target = document.querySelector(sel);
      const touch = new Touch({ identifier: 1, target, clientX: cx, clientY: cy });
      target.dispatchEvent(new TouchEvent("touchend", { touches: [], targetTouches: [], changedTouches: [touch], bubbles: true }));
      // The tap that ends a long press opens nothing.
      target.click();
    }, [rowSel(p.phone) + " td.name a", x, y]);
    await page.waitForTimeout(300);
    return { selected: await page.$$eval("#entries tr.selected", (r) => r.map((x) => x.dataset.name)),
      viewerOpen: await page.isVisible("#viewer"), hash: await page.evaluate(() => location.hash),
      deleteText: await page.textContent("#act-delete"), shown: await actionsShown(page), fits: await fits(page),
      axe: await axe(page),
      background: await page.evaluate(() => getComputedStyle(document.body).backgroundColor) };
  });
  await s.step("phoneDeleteUndo", page, async () => {
    await page.click("#act-delete");
    await waitRow(page, p.phone, false);
    await page.waitForSelector("#notice", { state: "visible" });
    const notice = await page.textContent("#notice-text");
    const fit = await fits(page);
    const noticeBox = await page.locator("#notice").boundingBox();
    const axeNotice = await axe(page);
    await page.click("#notice-undo");
    await waitRow(page, p.phone, true);
    await settle(page);
    return { notice, fits: fit, noticeRight: noticeBox.x + noticeBox.width, message: await messageOf(page), axe: axeNotice };
  });
  await s.step("phoneTrash", page, async () => {
    await page.click("#trash-open");
    await page.waitForSelector("#trash[open]");
    await page.waitForFunction(() => !document.getElementById("trash-message").classList.contains("busy"));
    const result = { fits: await fits(page), title: await page.textContent("#trash-title"),
      empty: await page.textContent("#trash-list") };
    await page.click("#trash-close");
    return result;
  });
}

async function makeMedia(browser, file) {
  // A short WebM clip recorded from a canvas by the browser itself (no encoder is installed).
  const page = await browser.newPage();
  const bytes = await page.evaluate(() => new Promise((resolve, reject) => {
    const canvas = document.createElement("canvas");
    canvas.width = 160; canvas.height = 120;
    const g = canvas.getContext("2d");
    const stream = canvas.captureStream(25);
    const recorder = new MediaRecorder(stream, { mimeType: "video/webm" });
    const chunks = [];
    recorder.ondataavailable = (e) => chunks.push(e.data);
    recorder.onerror = (e) => reject(String(e));
    recorder.onstop = async () => resolve(Array.from(new Uint8Array(await new Blob(chunks).arrayBuffer())));
    let frame = 0;
    const timer = setInterval(() => {
      g.fillStyle = "hsl(" + (frame * 9 % 360) + ",70%,50%)"; g.fillRect(0, 0, 160, 120);
      g.fillStyle = "#fff"; g.fillText(String(frame++), 70, 60);
    }, 40);
    recorder.start(200);
    setTimeout(() => { recorder.stop(); clearInterval(timer); }, 3000);
  }));
  fs.writeFileSync(file, Buffer.from(bytes));
  await page.close();
}

const STORIES = { firstRun, grandma, guestAndNamed, looks, bigFolder, tidy, tidyPhone, emptyTrash };

async function main() {
  const plan = JSON.parse(process.argv[2]);
  const browser = await launch(plan);
  try {
    if (plan.makeVideo) {
      await makeMedia(browser, plan.makeVideo);
      process.stdout.write(JSON.stringify({ made: plan.makeVideo }));
      return;
    }
    const s = new Story(plan, browser);
    await STORIES[plan.story](s);
    process.stdout.write(JSON.stringify({ steps: s.steps, consoleErrors: s.consoleErrors, failedResponses: s.failed }));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + "\n");
  process.exit(1);
});
