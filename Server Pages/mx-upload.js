// The browse page's uploads through the server's resumable uploads (the IETF draft's requests):
// a POST to the file's URL with "Upload-Complete: ?0" makes the upload and names it (Location),
// then the file goes in parts of 64 MiB (the server's UploadPartMiB, in the page's
// marlox-upload-part-mib meta), each a
// PATCH of application/partial-upload from the offset the server holds, the last one saying
// "Upload-Complete: ?1". A part cut by the network is sent again from the server's offset (HEAD),
// after a back-off (1 s doubling to 30 s), at once when the browser says it is online again.
// Each unfinished upload is remembered in localStorage by its file's URL, size and modification
// time: the same file picked again, after a reload too, continues where the server stopped.
// Pause stops the part being sent (the server keeps what arrived); Resume asks the offset and
// goes on. While an upload runs, leaving the page asks first.
//
// One file is sent by MXUploads.send(file, fileUrl, hooks), which returns its upload (pause,
// resume, cancel); hooks: progress(loaded), state(text), done(status) (201 or 204 when the file
// is in place, else the failing status, -1 for the network), resumed(offset). The page's queue
// (3 files at a time, the rows, the replace prompt) is mx-browse.js's addUploads(files): the one
// entry point for files to send, from the file picker and a drop.
"use strict";

var MXUploads = (function () {
  var t = MX.t;
  var MIB = 1048576;
  var partMeta = document.querySelector("meta[name=marlox-upload-part-mib]");
  var PART = (Number(partMeta && partMeta.getAttribute("content")) || 64) * MIB;
  var STORE = "mx-upload:";
  var MAX_DELAY = 30000;

  MX.addTexts({
    en: {
      upPause: "Pause", upResume: "Resume", upPaused: "paused at {0} of {1}",
      upRetrying: "connection lost · trying again in {0}", upOffline: "offline · goes on when the network is back",
      upResuming: "resuming from {0}", upLeave: "Uploads are in progress. Leave the page?",
      pauseFile: "Pause {0}", resumeFile: "Resume {0}",
    },
    fr: {
      upPause: "Pause", upResume: "Reprendre", upPaused: "en pause à {0} sur {1}",
      upRetrying: "connexion perdue · nouvel essai dans {0}", upOffline: "hors ligne · reprend au retour du réseau",
      upResuming: "reprise à {0}", upLeave: "Des envois sont en cours. Quitter la page ?",
      pauseFile: "Mettre {0} en pause", resumeFile: "Reprendre {0}",
    },
  });

  var running = 0;
  // Bytes of files the page sent in PATCH bodies since it was loaded (for the page tests).
  var stats = { sent: 0 };
  window.addEventListener("beforeunload", function (ev) {
    if (running > 0) {
      ev.preventDefault();
      ev.returnValue = t("upLeave");
      return ev.returnValue;
    }
    return undefined;
  });

  function storeKey(fileUrl, file) { return STORE + fileUrl + "|" + file.size + "|" + file.lastModified; }
  function remembered(key) { try { return window.localStorage.getItem(key); } catch (e) { return null; } }
  function remember(key, url) { try { window.localStorage.setItem(key, url); } catch (e) { /* private mode */ } }
  function forget(key) { try { window.localStorage.removeItem(key); } catch (e) { /* private mode */ } }

  function Upload(file, fileUrl, hooks) {
    this.file = file;
    this.fileUrl = fileUrl;
    this.hooks = hooks;
    this.key = storeKey(fileUrl, file);
    this.url = remembered(this.key);
    this.offset = 0;
    this.xhr = null;
    this.stopped = false;
    this.delay = 1000;
    this.timer = null;
  }

  // One request; resolves with the XHR once it ended (status 0: no answer).
  Upload.prototype.request = function (method, url, headers, body) {
    var self = this;
    return new Promise(function (resolve) {
      var xhr = new XMLHttpRequest();
      self.xhr = xhr;
      var lastLoaded = 0;
      xhr.open(method, url, true);
      Object.keys(headers).forEach(function (name) { xhr.setRequestHeader(name, headers[name]); });
      if (body) {
        var start = self.offset;
        xhr.upload.onprogress = function (ev) {
          stats.sent += ev.loaded - lastLoaded;
          lastLoaded = ev.loaded;
          self.hooks.progress(start + ev.loaded);
        };
      }
      xhr.onloadend = function () {
        if (self.xhr === xhr) { self.xhr = null; }
        resolve(xhr);
      };
      xhr.send(body || null);
    });
  };

  Upload.prototype.start = function () {
    this.stopped = false;
    running++;
    this.run();
  };

  Upload.prototype.end = function (status) {
    if (this.stopped) { return; }
    this.stopped = true;
    running--;
    if (status === 201 || status === 204) { forget(this.key); }
    this.hooks.done(status);
  };

  // The offset the server holds for a remembered upload, or a new upload.
  Upload.prototype.open = function () {
    var self = this;
    if (self.url) {
      return self.request("HEAD", self.url, {}, null).then(function (xhr) {
        if ((xhr.status === 204 || xhr.status === 200) && xhr.getResponseHeader("Upload-Complete") === "?0") {
          self.offset = Number(xhr.getResponseHeader("Upload-Offset")) || 0;
          if (self.offset > 0) { self.hooks.resumed(self.offset); }
          return 0;
        }
        if (xhr.status === 0 || xhr.status >= 500) { return xhr.status || -1; }
        // Gone (expired, completed, cancelled elsewhere): a new upload.
        forget(self.key);
        self.url = null;
        return self.open();
      });
    }
    return self.request("POST", self.fileUrl, { "Upload-Complete": "?0", "Upload-Length": String(self.file.size) },
      null).then(function (xhr) {
      var location = xhr.getResponseHeader("Location");
      if (xhr.status !== 201 || !location) { return xhr.status || -1; }
      self.url = location;
      self.offset = 0;
      remember(self.key, location);
      return 0;
    });
  };

  Upload.prototype.run = function () {
    var self = this;
    if (self.stopped) { return; }
    self.open().then(function (problem) {
      if (self.stopped) { return; }
      if (problem !== 0) { return self.retryOrFail(problem); }
      return self.sendParts();
    });
  };

  Upload.prototype.sendParts = function () {
    var self = this;
    if (self.stopped) { return; }
    var end = Math.min(self.offset + PART, self.file.size);
    var last = end === self.file.size;
    var headers = { "Upload-Offset": String(self.offset), "Upload-Complete": last ? "?1" : "?0",
      "Content-Type": "application/partial-upload" };
    self.request("PATCH", self.url, headers, self.file.slice(self.offset, end)).then(function (xhr) {
      if (self.stopped) { return; }
      if (last && (xhr.status === 201 || xhr.status === 204)) {
        self.hooks.progress(self.file.size);
        self.end(xhr.status);
        return;
      }
      if (!last && xhr.status === 204) {
        self.offset = end;
        self.delay = 1000;
        self.sendParts();
        return;
      }
      self.retryOrFail(xhr.status || -1);
    });
  };

  // The network (-1), a server error, a conflict (another request still held the upload) or a
  // lost answer: again from the server's offset after a while; anything else ends the upload.
  Upload.prototype.retryOrFail = function (status) {
    var self = this;
    if (!(status === -1 || status === 409 || status >= 500)) {
      self.end(status);
      return;
    }
    // Again when the browser says it is online, or after the delay, whichever comes first (a
    // browser's idea of being online can be wrong either way).
    var again = function () {
      if (self.timer) { window.clearTimeout(self.timer); self.timer = null; }
      window.removeEventListener("online", again);
      self.waiting = null;
      if (!self.stopped) { self.run(); }
    };
    self.hooks.state(navigator.onLine ? t("upRetrying", MX.duration(self.delay / 1000)) : t("upOffline"));
    window.addEventListener("online", again);
    self.waiting = again;
    self.timer = window.setTimeout(again, self.delay);
    self.delay = Math.min(self.delay * 2, MAX_DELAY);
  };

  // Stops sending; the server keeps what arrived.
  Upload.prototype.pause = function () {
    if (this.stopped) { return; }
    this.stopped = true;
    running--;
    if (this.timer) { window.clearTimeout(this.timer); this.timer = null; }
    if (this.waiting) { window.removeEventListener("online", this.waiting); this.waiting = null; }
    if (this.xhr) { this.xhr.abort(); }
  };

  Upload.prototype.resume = function () {
    if (!this.stopped) { return; }
    this.delay = 1000;
    this.start();
  };

  // Stops and removes the upload from the server.
  Upload.prototype.cancel = function () {
    var wasRunning = !this.stopped;
    this.pause();
    if (!wasRunning && !this.url) { return; }
    if (this.url) {
      var xhr = new XMLHttpRequest();
      xhr.open("DELETE", this.url, true);
      xhr.send();
    }
    forget(this.key);
  };

  function send(file, fileUrl, hooks) {
    var upload = new Upload(file, fileUrl, hooks);
    upload.start();
    return upload;
  }

  return { send: send, stats: stats, partSize: PART };
})();
