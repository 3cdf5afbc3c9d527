// Plays a media file of the server in a <video> element of headless Chromium, seeks in it, and
// prints as JSON what the element and the network saw. The plan comes as JSON in the first
// argument:
//
//   {"base": "http://127.0.0.1:3334", "chromium": "/usr/bin/chromium", "url": "/Folder/tone.wav",
//    "credentials": {"username": "ann", "password": "secret"} (optional), "seekTo": 7.5}
//
// Output: {"currentTime", "duration", "seekableEnd", "responses": [{status, contentRange}]} or
// {"error": text}. The checks belong to the caller (tests/integration/test_http_browser.py).
"use strict";

const { launchChromium } = require("./launch");

async function main() {
  const plan = JSON.parse(process.argv[2]);
  const browser = await launchChromium(plan.chromium, ["--autoplay-policy=no-user-gesture-required"]);
  const responses = [];
  try {
    const context = await browser.newContext({
      baseURL: plan.base,
      httpCredentials: plan.credentials || undefined,
    });
    const page = await context.newPage();
    page.on("response", (response) => {
      if (new URL(response.url()).pathname === plan.url) {
        const headers = response.headers();
        responses.push({ status: response.status(), contentRange: headers["content-range"] || "" });
      }
    });
    // The sign-in route challenges the browser, which answers with the credentials and sends
    // them with every later request of the server.
    if (plan.credentials) {
      await page.goto("/?action=signin");
    } else {
      await page.goto("/?action=check_connection");
    }
    const seen = await page.evaluate(async ({ url, seekTo }) => {
      const video = document.createElement("video");
      video.preload = "auto";
      document.body.appendChild(video);
      const event = (name) => new Promise((resolve, reject) => {
        video.addEventListener(name, resolve, { once: true });
        video.addEventListener("error", () => reject(new Error("media error " +
          (video.error ? video.error.code + " " + video.error.message : ""))), { once: true });
      });
      const loaded = event("loadedmetadata");
      video.src = url;
      await loaded;
      const seeked = event("seeked");
      video.currentTime = seekTo;
      await seeked;
      const seekable = video.seekable.length ? video.seekable.end(video.seekable.length - 1) : 0;
      return { currentTime: video.currentTime, duration: video.duration, seekableEnd: seekable };
    }, { url: plan.url, seekTo: plan.seekTo });
    // Let the requests the seek started report their answers.
    await page.waitForTimeout(500);
    console.log(JSON.stringify(Object.assign(seen, { responses })));
  } catch (error) {
    console.log(JSON.stringify({ error: String(error), responses }));
  } finally {
    await browser.close();
  }
}

main();
