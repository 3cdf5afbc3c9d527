// Opens the browsing page over HTTPS in headless Chromium, with the server's own certificate
// trusted by its key (the profile's --ignore-certificate-errors-spki-list: any other
// certificate still fails), and prints as JSON what the page and the connection showed. The
// plan comes as JSON in the first argument:
//
//   {"base": "https://localhost:3334", "chromium": "/usr/bin/chromium", "spki": "<base64>",
//    "credentials": {"username": "ann", "password": "secret"}, "folder": "/Folder/"}
//
// Output: {"protocol", "names": [...], "consoleErrors": [...], "url"} or {"error": text}. The
// checks belong to the caller (tests/integration/test_https.py).
"use strict";

const { launchChromium } = require("./launch");

async function main() {
  const plan = JSON.parse(process.argv[2]);
  const browser = await launchChromium(plan.chromium, ["--ignore-certificate-errors-spki-list=" + plan.spki]);
  try {
    const context = await browser.newContext({ baseURL: plan.base, httpCredentials: plan.credentials });
    const page = await context.newPage();
    const consoleErrors = [];
    page.on("console", (message) => { if (message.type() === "error") consoleErrors.push(message.text()); });
    page.on("pageerror", (error) => consoleErrors.push(String(error)));
    const signIn = await page.goto("/?action=signin");
    const details = signIn ? await signIn.securityDetails() : null;
    await page.goto("/?action=browse#" + plan.folder);
    await page.waitForSelector("#entries tr", { timeout: 20000 }).catch(async (error) => {
      throw new Error(error.message + "\nmessage: " + (await page.textContent("#message").catch(() => "")) +
        "\nconsole: " + consoleErrors.join(" | "));
    });
    const names = await page.$$eval("#entries tr", (trs) => trs.map((tr) => tr.dataset.name));
    return { protocol: details ? details.protocol : "", names, consoleErrors, url: page.url() };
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
