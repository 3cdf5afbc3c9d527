// Plays what goes wrong for a person using the pages, in headless Chromium, and prints what it
// saw as JSON on its last line of output: {"steps": {name: result}, "consoleErrors": [...],
// "failedResponses": [...]}. The story and its data come as JSON in the first argument (see
// tests/integration/test_pages_troubles.py, which holds every check).
//
// A story that needs the server stopped or started again asks the test for it: it prints a line
// "control: stop" (or "control: start") and waits for the test's "ok" on its standard input.
"use strict";

const fs = require("fs");
const path = require("path");
const readline = require("readline");
const { launchChromium } = require("./launch");

const TIMEOUT = 20000;
const AXE = require.resolve("axe-core/axe.min.js");

// Violations above "minor" of the WCAG 2 A and AA rules: "rule: element, ...".
async function axe(page) {
  // Evaluated through the debugging protocol: a script element added to the page would be an
  // inline script, which the pages' Content-Security-Policy refuses.
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(fs.readFileSync(AXE, "utf8"));
  return page.evaluate(async () => (await window.axe.run(document, { runOnly: ["wcag2a", "wcag2aa"] })).violations
    .filter((v) => v.impact !== "minor")
    .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", ")));
}

const answers = readline.createInterface({ input: process.stdin });
const pending = [];
answers.on("line", (line) => { const next = pending.shift(); if (next) next(line); });
function control(what) {
  return new Promise((resolve) => {
    pending.push(resolve);
    process.stdout.write("control: " + what + "\n");
  });
}

class Story {
  constructor(plan, browser) {
    this.plan = plan;
    this.browser = browser;
    this.steps = {};
    this.consoleErrors = [];
    this.failed = [];
    this.shot = 0;
  }

  async context(options) {
    const context = await this.browser.newContext(Object.assign({ baseURL: this.plan.base }, options));
    context.setDefaultTimeout(TIMEOUT);
    const page = await context.newPage();
    page.on("console", (m) => { if (m.type() === "error") this.consoleErrors.push(m.text()); });
    page.on("pageerror", (e) => this.consoleErrors.push("page error: " + e.message));
    page.on("response", (r) => {
      if (r.status() >= 400) this.failed.push(r.status() + " " + r.request().method() + " " + r.url().replace(this.plan.base, ""));
    });
    return { context, page };
  }

  async step(name, page, body) {
    try {
      this.steps[name] = (await body()) || {};
    } catch (error) {
      this.steps[name] = { error: String(error && error.message || error).split("\n")[0] };
    }
    if (page && this.plan.shots) {
      const file = path.join(this.plan.shots, "t" + String(++this.shot).padStart(2, "0") + "-" + this.plan.story + "-" + name + ".png");
      await page.screenshot({ path: file, fullPage: true }).catch(() => {});
    }
  }
}

async function settle(page) {
  await page.waitForFunction(() => {
    const box = document.getElementById("message");
    return box && !box.classList.contains("busy");
  }, null, { timeout: TIMEOUT });
}

function names(page) {
  return page.$$eval("#entries tr", (trs) => trs.map((tr) => tr.dataset.name));
}

function messageOf(page) {
  return page.$eval("#message", (box) => ({ kind: box.className.replace("message", "").trim(), text: box.textContent }));
}

// What the page shows of the connection: the banner's text ("" when there is none) and whether
// its "Retry now" button is offered.
function banner(page) {
  return page.evaluate(() => {
    const box = document.getElementById("conn");
    return { shown: !!box && !box.hidden, text: box ? document.getElementById("conn-text").textContent : "",
      retry: !!box && !document.getElementById("conn-retry").hidden };
  });
}

async function waitBanner(page, text) {
  await page.waitForFunction((want) => {
    const box = document.getElementById("conn");
    return box && !box.hidden && document.getElementById("conn-text").textContent === want;
  }, text, { timeout: TIMEOUT });
}

async function screen(page) {
  return { title: await page.textContent("#title"), rows: await names(page), message: await messageOf(page),
    banner: await banner(page), upload: await page.isVisible("#upload-label"), hash: await page.evaluate(() => location.hash) };
}

async function openRow(page, name) {
  await page.locator("#entries tr[data-name=\"" + name + "\"] td.name a").click();
}

// --- Stories ------------------------------------------------------------------------------

// The server stops while a folder is open and comes back; then the network goes and comes back.
async function lostServer(s) {
  const p = s.plan;
  const { context, page } = await s.context({ httpCredentials: { username: p.username, password: p.password } });
  await s.step("open", page, async () => {
    await page.goto("/?action=browse#/" + encodeURIComponent(p.share) + "/", { waitUntil: "load" });
    await settle(page);
    return screen(page);
  });
  await s.step("stopped", page, async () => {
    await control("stop");
    await openRow(page, p.sub);
    await waitBanner(page, p.texts.unreachable);
    await settle(page);
    return Object.assign(await screen(page), { axe: await axe(page) });
  });
  await s.step("restarted", page, async () => {
    await control("start family");
    const started = Date.now();
    await page.waitForFunction((n) => document.getElementById("title").textContent === n, p.sub, { timeout: 30000 });
    await settle(page);
    return Object.assign(await screen(page), { recoveredMs: Date.now() - started });
  });
  await s.step("offline", page, async () => {
    await context.setOffline(true);
    await page.click("#up");
    await waitBanner(page, p.texts.offline);
    await settle(page);
    return screen(page);
  });
  await s.step("online", page, async () => {
    const back = Date.now();
    await context.setOffline(false);
    await page.waitForFunction((n) => document.getElementById("title").textContent === n, p.share, { timeout: 30000 });
    await settle(page);
    return Object.assign(await screen(page), { recoveredMs: Date.now() - back });
  });
  await s.step("lostChange", page, async () => {
    // A change sent while the server is away says it was lost, and the folder comes back after.
    await control("stop");
    await page.click("#new-folder");
    await page.fill("#name-input", "Later");
    await page.click("#name-ok");
    await waitBanner(page, p.texts.unreachable);
    await page.waitForFunction(() => !document.getElementById("message").classList.contains("busy"));
    const during = await screen(page);
    await control("start family");
    if (await page.isVisible("#conn-retry")) await page.click("#conn-retry");
    await page.waitForFunction((want) => document.getElementById("conn").hidden ||
      document.getElementById("conn-text").textContent === want, p.texts.reconnected, { timeout: 30000 });
    await settle(page);
    return { during, after: await screen(page) };
  });
}

// The server comes back with its accounts changed: none at all, then Ann's password changed.
async function accounts(s) {
  const p = s.plan;
  const { page } = await s.context({ httpCredentials: { username: p.username, password: p.password } });
  await page.goto("/?action=browse#/" + encodeURIComponent(p.share) + "/", { waitUntil: "load" });
  await settle(page);
  const after = async (config) => {
    await control("stop");
    await control("start " + config);
    await openRow(page, p.sub).catch(() => page.evaluate((n) => { location.hash = "#/" + encodeURIComponent(n) + "/"; }, p.share + "/" + p.sub));
    // A generous wait: the server has just started again, maybe on a busy machine.
    await page.waitForFunction(() => document.getElementById("message").classList.contains("error"), null, { timeout: 60000 });
    const link = await page.$("#signin-again");
    return Object.assign(await screen(page), { signInLink: link ? await link.getAttribute("href") : null, axe: await axe(page) });
  };
  await s.step("noAccount", page, () => after("nobody"));
  await s.step("signedOut", page, async () => {
    await page.evaluate((n) => { location.hash = "#/" + encodeURIComponent(n) + "/"; }, p.share);
    await page.waitForFunction(() => !document.getElementById("message").classList.contains("busy"));
    return after("changed");
  });
}

// HTTPS explained: the secure address offered to a visitor from another machine on plain HTTP
// (not to one on this machine, nor over HTTPS), and the administration page's HTTPS block.
async function secure(s) {
  const p = s.plan;
  const { page } = await s.context({ httpCredentials: { username: p.username, password: p.password }, ignoreHTTPSErrors: true });
  const offer = async () => {
    await settle(page);
    const link = await page.$("#use-secure");
    return link && await link.isVisible() ? { href: await link.getAttribute("href"), text: await link.textContent() } : null;
  };
  const folder = "/?action=browse#/" + encodeURIComponent(p.share) + "/";
  await s.step("fromElsewhere", page, async () => {
    await page.goto(p.lan + folder, { waitUntil: "load" });
    return { offer: await offer(), axe: await axe(page) };
  });
  await s.step("followed", page, async () => {
    await page.click("#use-secure");
    await page.waitForURL(/^https:/);
    return { url: page.url(), offer: await offer(), rows: await names(page) };
  });
  await s.step("fromHere", page, async () => {
    await page.goto(p.base + folder, { waitUntil: "load" });
    return { offer: await offer() };
  });
  await s.step("admin", page, async () => {
    await page.goto(p.base + "/?action=admin", { waitUntil: "load" });
    await page.click("#tab-settings");
    await page.waitForSelector("#fingerprint-qr", { state: "visible" });
    await page.waitForFunction(() => document.getElementById("fingerprint-qr").naturalWidth > 0);
    await settle(page);
    return { explain: await page.textContent("#https-explain"), fingerprint: await page.textContent("#fingerprint"),
      qr: await page.getAttribute("#fingerprint-qr", "src"), qrAlt: await page.getAttribute("#fingerprint-qr", "alt"),
      redirectHint: await page.textContent("#https-redirect-hint"), axe: await axe(page) };
  });
}

// The sign-in page: a link opened before signing in, a wrong password, the right one, too many
// attempts, the page in French, and the Administration link only for whom may open it.
async function signInPage(s) {
  const p = s.plan;
  const { page } = await s.context({});
  const seen = async (response) => ({ status: response.status(), retryAfter: response.headers()["retry-after"] || null,
    title: await page.title(), heading: await page.textContent("h1"), message: await messageOf(page),
    user: await page.inputValue("#signin-user").catch(() => null), go: await page.isEnabled("#signin-go").catch(() => null) });
  const submit = async (user, password) => {
    await page.fill("#signin-user", user);
    await page.fill("#signin-password", password);
    const [response] = await Promise.all([page.waitForNavigation(), page.click("#signin-go")]);
    return response;
  };
  await s.step("deepLink", page, async () => {
    const response = await page.goto(p.deepLink, { waitUntil: "load" });
    return Object.assign(await seen(response), { axe: await axe(page) });
  });
  await s.step("wrong", page, async () => {
    const response = await submit(p.username, "not " + p.password);
    return Object.assign(await seen(response), { axe: await axe(page) });
  });
  await s.step("right", page, async () => {
    const response = await submit(p.username, p.password);
    return { status: response.status(), url: page.url().replace(p.base, ""), body: await page.textContent("body") };
  });
  await s.step("adminLink", page, async () => {
    const shown = {};
    for (const [where, base] of [["here", p.base], ["elsewhere", p.lan]]) {
      await page.goto(base + "/?action=signin&path=" + encodeURIComponent("/" + p.share), { waitUntil: "load" });
      if (await page.$("#signin-form")) await submit(p.username, p.password);
      await settle(page);
      shown[where] = await page.isVisible("#admin-link");
    }
    return shown;
  });
  const other = await s.context({ locale: "fr-FR" });
  await s.step("throttled", other.page, async () => {
    let response = await other.page.goto(p.base + "/?action=signin", { waitUntil: "load" });
    const french = await other.page.textContent("h1");
    let tries = 0;
    while (response.status() !== 429 && tries < 12) {
      tries++;
      await other.page.fill("#signin-user", p.username);
      await other.page.fill("#signin-password", "guess " + tries);
      [response] = await Promise.all([other.page.waitForNavigation(), other.page.click("#signin-go")]);
    }
    const message = await other.page.textContent("#message");
    return { tries, status: response.status(), retryAfter: response.headers()["retry-after"] || null, french, message,
      go: await other.page.isEnabled("#signin-go"), axe: await axe(other.page) };
  });
}

// Safe sharing: the picker opens at the server account's home with its shortcuts; the whole
// disk, a system folder and a whole home each ask a second confirmation that says why.
async function safeShare(s) {
  const p = s.plan;
  const { page } = await s.context({});
  const openPicker = async () => {
    await page.click("#share-choose");
    await page.waitForSelector("#picker[open]");
    await page.waitForFunction(() => document.querySelectorAll("#pick-list li").length > 0);
  };
  const choose = async (folder) => {
    await openPicker();
    await page.fill("#pick-path", folder);
    await page.press("#pick-path", "Enter");
    await page.waitForFunction((want) => document.getElementById("pick-path").value === want, folder);
    await page.click("#pick-this");
  };
  const tree = () => page.$$eval("#tree li", (lis) => lis.map((li) => li.textContent));
  await s.step("picker", page, async () => {
    await page.goto("/?action=admin", { waitUntil: "load" });
    await settle(page);
    await page.locator("#user-list button", { hasText: p.user }).click();
    await openPicker();
    const opened = await page.inputValue("#pick-path");
    const places = await page.$$eval("#pick-places button", (bs) => bs.map((b) => ({ text: b.textContent, path: b.title })));
    const axeOpen = await axe(page);
    await page.locator("#pick-places button", { hasText: p.shortcut }).click();
    await page.waitForFunction((want) => document.getElementById("pick-path").value === want &&
      document.querySelectorAll("#pick-list li").length > 0, p.home + "/" + p.shortcut);
    const rows = await page.$$eval("#pick-list button", (bs) => bs.map((b) => b.textContent));
    await page.click("#pick-cancel");
    return { opened, places, rows, axe: axeOpen };
  });
  for (const [name, folder, yes] of p.risky) {
    await s.step("risky " + name, page, async () => {
      await choose(folder);
      await page.fill("#share-name", name);
      await page.click("#share-add");
      await page.waitForSelector("#risky[open]");
      const asked = { title: await page.textContent("#risky-title"), text: await page.textContent("#risky-text"), axe: await axe(page) };
      await page.click(yes ? "#risky-yes" : "#risky-no");
      if (yes) await page.waitForFunction((n) => [...document.querySelectorAll("#tree li")].some((li) => li.textContent.includes(n)), name);
      await settle(page);
      return Object.assign(asked, { shared: (await tree()).some((t) => t.includes(name)) });
    });
  }
  await s.step("ordinary", page, async () => {
    await choose(p.home + "/" + p.shortcut);
    await page.fill("#share-name", "Photos");
    await page.click("#share-add");
    await page.waitForFunction(() => [...document.querySelectorAll("#tree li")].some((li) => li.textContent.includes("Photos")));
    return { asked: await page.isVisible("#risky[open]") };
  });
}

// Compression as Chromium meets it: the page's scripts and style sheet come gzip-encoded and
// decode to the files' bytes; a user's file comes as it is stored.
async function compressed(s) {
  const p = s.plan;
  const { page } = await s.context({ httpCredentials: { username: p.username, password: p.password } });
  const seen = {};
  page.on("response", async (r) => {
    const name = new URL(r.url()).pathname;
    if (!p.watch.includes(name)) return;
    seen[name] = r.body().then((body) => ({ status: r.status(), encoding: r.headers()["content-encoding"] || null,
      vary: r.headers()["vary"] || null, etag: r.headers()["etag"] || null, base64: body.toString("base64") }));
  });
  await s.step("browse", page, async () => {
    await page.goto("/?action=browse#/" + encodeURIComponent(p.share) + "/", { waitUntil: "load" });
    await settle(page);
    await page.goto(p.userFile, { waitUntil: "load" });
    const out = {};
    for (const name of Object.keys(seen)) out[name] = await seen[name];
    return out;
  });
}

// Rough edges: a Home of one folder opens it, plural forms in both languages, files dropped
// where they may not go, the password rule of the user form.
async function roughEdges(s) {
  const p = s.plan;
  const caption = (page) => page.textContent("#caption");
  const dropFile = (page) => page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(["dropped"], "dropped.txt", { type: "text/plain" }));
    const card = document.getElementById("card");
    for (const type of ["dragenter", "dragover", "drop"]) {
      card.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
    }
  });
  for (const locale of ["en-US", "fr-FR"]) {
    const { page } = await s.context({ locale, httpCredentials: { username: p.username, password: p.password } });
    await s.step("home " + locale, page, async () => {
      await page.goto("/?action=browse", { waitUntil: "load" });
      await page.waitForFunction((n) => document.getElementById("title").textContent === n, p.share);
      await settle(page);
      const opened = { hash: await page.evaluate(() => location.hash), caption: await caption(page) };
      await page.click("#crumbs a");  // Home, asked for: shown as it is
      await page.waitForFunction((n) => location.hash === "#/" && document.getElementById("title").textContent !== n, p.share);
      await settle(page);
      return Object.assign(opened, { homeRows: await names(page), homeCaption: await caption(page) });
    });
    await s.step("drop " + locale, page, async () => {
      await page.goto("/?action=browse#/" + encodeURIComponent(p.share) + "/" + encodeURIComponent(p.readOnly) + "/", { waitUntil: "load" });
      await settle(page);
      await dropFile(page);
      return { message: await messageOf(page), caption: await caption(page), url: page.url().replace(p.base, "") };
    });
  }
  const { page } = await s.context({ httpCredentials: { username: p.admin, password: p.password } });
  await s.step("password", page, async () => {
    await page.goto("/?action=admin", { waitUntil: "load" });
    await settle(page);
    await page.click("#add-user");
    await page.fill("#f-displayname", "Tom");
    await page.fill("#f-username", "tom");
    const validity = () => page.evaluate(() => [document.getElementById("f-password").validationMessage,
      document.getElementById("f-password-again").validationMessage]);
    await page.fill("#f-password", "short");
    const short = await validity();
    await page.fill("#f-password", "long enough now");
    await page.fill("#f-password-again", "long enough, not");
    const mismatch = await validity();
    await page.click("#f-password-show");
    const shown = await page.getAttribute("#f-password", "type");
    await page.fill("#f-password-again", "long enough now");
    const matched = await validity();
    return { short, mismatch, matched, shown, axe: await axe(page) };
  });
}

// Markdown in the viewer: a table with its alignments, links relative to the file's folder.
async function markdownFile(s) {
  const p = s.plan;
  const { page } = await s.context({ httpCredentials: { username: p.username, password: p.password } });
  await s.step("viewer", page, async () => {
    await page.goto("/?action=browse#/" + encodeURIComponent(p.share) + "/" + encodeURIComponent(p.sub) + "/", { waitUntil: "load" });
    await settle(page);
    await openRow(page, p.file);
    await page.waitForSelector("#view-body .md table");
    return page.evaluate(() => {
      const md = document.querySelector("#view-body .md");
      const table = md.querySelector("table");
      return {
        head: [...table.querySelectorAll("thead th")].map((th) => [th.textContent, th.className]),
        rows: [...table.querySelectorAll("tbody tr")].map((tr) => [...tr.children].map((td) => [td.textContent, td.className])),
        links: [...md.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]),
        scripts: md.querySelectorAll("script").length,
      };
    }).then(async (r) => Object.assign(r, { axe: await axe(page) }));
  });
}

const STORIES = { lostServer, accounts, secure, signInPage, safeShare, compressed, roughEdges, markdownFile };

async function main() {
  const plan = JSON.parse(process.argv[2]);
  const browser = await launchChromium(plan.chromium);
  try {
    const s = new Story(plan, browser);
    await STORIES[plan.story](s);
    process.stdout.write(JSON.stringify({ steps: s.steps, consoleErrors: s.consoleErrors, failedResponses: s.failed }) + "\n");
  } finally {
    await browser.close();
    answers.close();
  }
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + "\n");
  process.exit(1);
});
