// The page a visitor of a share link sees (/s/TOKEN, filled by the server with the link's facts
// in #share's data-info): a folder's content with previews, its ZIP or a selection's, uploads
// when the link takes them, a file's preview with its Download button, or, for a link that only
// asks for files, an upload form and the files sent in this visit (kept in this tab only: the
// visitor never sees the folder's content). No account, no other folder.
"use strict";

(function () {
  var TEXTS = {
    en: {
      sharedBy: "Shared by {0}", asksFiles: "{0} asks you for files", until: "Available until {0}",
      noEnd: "No end date", downloadsLeft: "{0} downloads left", name: "Name", size: "Size", modified: "Modified",
      zipAll: "Download all as ZIP", zipSome: "Download {0} as ZIP", upload: "Send files", download: "Download",
      close: "Close", preview: "Preview of {0}", empty: "This folder is empty.", selectAll: "Select all",
      select: "Select {0}", folder: "Folder", top: "Shared folder", yours: "Files you sent", sending: "Sending {0}…",
      sent: "“{0}” was sent.", exists: "“{0}” is already there: choose another name.",
      refused: "“{0}” was not accepted.", failed: "The list could not be loaded.", fileKind: "File",
      caption: "{0} folders and {1} files", dropHint: "Choose files to send; nothing already there is replaced."
    },
    fr: {
      sharedBy: "Partagé par {0}", asksFiles: "{0} vous demande des fichiers", until: "Disponible jusqu’au {0}",
      noEnd: "Sans date de fin", downloadsLeft: "Encore {0} téléchargements", name: "Nom", size: "Taille",
      modified: "Modifié", zipAll: "Tout télécharger en ZIP", zipSome: "Télécharger {0} en ZIP",
      upload: "Envoyer des fichiers", download: "Télécharger", close: "Fermer", preview: "Aperçu de {0}",
      empty: "Ce dossier est vide.", selectAll: "Tout sélectionner", select: "Sélectionner {0}", folder: "Dossier",
      top: "Dossier partagé", yours: "Fichiers que vous avez envoyés", sending: "Envoi de {0}…",
      sent: "« {0} » a été envoyé.", exists: "« {0} » existe déjà : choisissez un autre nom.",
      refused: "« {0} » n’a pas été accepté.", failed: "La liste n’a pas pu être chargée.", fileKind: "Fichier",
      caption: "{0} dossiers et {1} fichiers",
      dropHint: "Choisissez les fichiers à envoyer ; rien de ce qui s’y trouve n’est remplacé."
    }
  };
  var lang = MX.lang === "fr" ? "fr" : "en";
  function t(key) {
    var text = TEXTS[lang][key] || TEXTS.en[key] || key;
    for (var i = 1; i < arguments.length; i++) { text = text.split("{" + (i - 1) + "}").join(String(arguments[i])); }
    return text;
  }
  var $ = MX.$, el = MX.el;
  var info = JSON.parse($("share").dataset.info);
  var base = "/s/" + encodeURIComponent(info.token);
  var path = info.path === "/" ? "" : info.path;   // below the link's item
  function encodePath(p) { return p.split("/").map(encodeURIComponent).join("/"); }
  function itemUrl(name) { return base + encodePath(path + "/" + name); }
  // The browsing page's icons, drawn the same way.
  var ICONS = {
    folder: "M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z",
    image: "M4 4h16v16H4zM7 16l3-4 2 3 2-2 3 3M9 9a1 1 0 1 0 0-.1",
    file: "M6 3h9l4 4v14H6zM15 3v4h4"
  };
  function icon(kind) {
    var ns = "http://www.w3.org/2000/svg";
    var svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("class", "ico");
    svg.setAttribute("aria-hidden", "true");
    var p = document.createElementNS(ns, "path");
    p.setAttribute("d", ICONS[kind]);
    p.setAttribute("fill", kind === "folder" ? "#e8a93a" : "none");
    p.setAttribute("stroke", kind === "folder" ? "#b67b14" : "currentColor");
    p.setAttribute("stroke-width", "1.6");
    p.setAttribute("stroke-linejoin", "round");
    svg.appendChild(p);
    return svg;
  }
  var IMAGE = /\.(jpe?g|png|gif|webp|bmp|avif)$/i, VIDEO = /\.(mp4|webm|ogv|mov|m4v)$/i, AUDIO = /\.(mp3|ogg|oga|wav|m4a|flac|opus)$/i;

  // The facts line: who shares, until when, how many downloads are left.
  var facts = [t(info.mode === "upload" ? "asksFiles" : "sharedBy", info.sharer)];
  facts.push(info.expires > 0 ? t("until", MX.date(info.expires)) : t("noEnd"));
  if (info.maxDownloads > 0 && info.mode !== "upload") { facts.push(t("downloadsLeft", Math.max(0, info.maxDownloads - info.downloads))); }
  $("share-facts").textContent = facts.join(" · ");

  function preview(name, url) {
    var body = $("view-body");
    body.textContent = "";
    $("view-title").textContent = name;
    $("view-download").textContent = t("download");
    $("view-download").href = url;
    $("view-close").textContent = t("close");
    if (IMAGE.test(name)) { body.appendChild(el("img", { src: url, alt: t("preview", name) })); }
    else if (VIDEO.test(name)) { body.appendChild(el("video", { src: url, controls: true })); }
    else if (AUDIO.test(name)) { body.appendChild(el("audio", { src: url, controls: true })); }
    $("viewer").showModal();
  }
  $("view-close").addEventListener("click", function () { $("viewer").close(); $("view-body").textContent = ""; });

  // A file link: its preview and a Download button.
  function showFile() {
    var view = $("file-view");
    view.hidden = false;
    var url = base + "?download";
    if (IMAGE.test(info.name)) { view.appendChild(el("img", { src: url, alt: t("preview", info.name), className: "share-preview" })); }
    else if (VIDEO.test(info.name)) { view.appendChild(el("video", { src: url, controls: true, className: "share-preview" })); }
    else if (AUDIO.test(info.name)) { view.appendChild(el("audio", { src: url, controls: true })); }
    view.appendChild(el("p", null, el("a", { className: "button", href: url, id: "download", attrs: { download: info.name } },
      t("download") + " (" + MX.size(info.size) + ")")));
  }

  function crumbs() {
    var nav = $("crumbs");
    nav.hidden = false;
    nav.setAttribute("aria-label", t("folder"));
    var list = el("ol");
    var parts = path ? path.split("/").slice(1) : [];
    list.appendChild(el("li", null, parts.length ? el("a", { href: base }, info.name) : el("span", { attrs: { "aria-current": "page" } }, info.name)));
    parts.forEach(function (part, i) {
      var at = "/" + parts.slice(0, i + 1).join("/");
      list.appendChild(el("li", null, i === parts.length - 1 ? el("span", { attrs: { "aria-current": "page" } }, part)
        : el("a", { href: base + encodePath(at) }, part)));
    });
    nav.appendChild(list);
  }

  var picked = {};
  function updateZip() {
    var names = Object.keys(picked).filter(function (n) { return picked[n]; });
    $("zip-some").hidden = names.length === 0;
    $("zip-some").textContent = t("zipSome", names.length === 1 ? "“" + names[0] + "”" : names.length);
  }
  function zipSelection() {
    var form = $("zip-form");
    form.action = base + "?zip";
    form.textContent = "";
    form.appendChild(el("input", { type: "hidden", name: "folder", value: path || "/" }));
    Object.keys(picked).forEach(function (n) { if (picked[n]) { form.appendChild(el("input", { type: "hidden", name: "item", value: n })); } });
    form.submit();
  }

  function showFolder() {
    crumbs();
    $("share-tools").hidden = false;
    var zip = $("zip-all");
    zip.hidden = false;
    zip.textContent = t("zipAll");
    zip.href = base + encodePath(path) + "?zip";
    $("zip-some").addEventListener("click", zipSelection);
    $("col-name").textContent = t("name");
    $("col-size").textContent = t("size");
    $("col-date").textContent = t("modified");
    $("pick-all").setAttribute("aria-label", t("selectAll"));
    fetch(base + encodePath(path) + "?list", { credentials: "same-origin" }).then(function (answer) {
      if (!answer.ok) { throw new Error(String(answer.status)); }
      return answer.json();
    }).then(function (listing) {
      var rows = $("entries");
      var folders = 0, files = 0;
      listing.entries.sort(function (a, b) { return (b.folder - a.folder) || a.name.localeCompare(b.name); });
      listing.entries.forEach(function (entry) {
        var url = itemUrl(entry.name);
        if (entry.folder) { folders++; } else { files++; }
        var box = el("input", { type: "checkbox", attrs: { "aria-label": t("select", entry.name) },
          onchange: function () { picked[entry.name] = box.checked; updateZip(); } });
        var link = el("a", { href: url }, icon(entry.folder ? "folder" : IMAGE.test(entry.name) ? "image" : "file"), el("span", null, entry.name));
        if (!entry.folder && (IMAGE.test(entry.name) || VIDEO.test(entry.name) || AUDIO.test(entry.name))) {
          link.addEventListener("click", function (event) { event.preventDefault(); preview(entry.name, url); });
        } else if (!entry.folder) {
          link.setAttribute("download", entry.name);
        }
        rows.appendChild(el("tr", null, el("td", { className: "pick" }, box), el("td", { className: "name" }, link),
          el("td", { className: "size" }, entry.folder ? "" : MX.size(entry.size)), el("td", { className: "date" }, MX.date(entry.mtime))));
      });
      $("caption").textContent = t("caption", folders, files);
      $("listing").hidden = listing.entries.length === 0;
      $("empty").hidden = listing.entries.length !== 0;
      $("empty").textContent = t("empty");
      $("pick-all").addEventListener("change", function () {
        var on = $("pick-all").checked;
        rows.querySelectorAll("input[type=checkbox]").forEach(function (b) { b.checked = on; b.dispatchEvent(new Event("change")); });
      });
    }).catch(function () { MX.message("error", t("failed")); });
  }

  // Uploads: each file as the usual multipart POST to its own name; a name already there is
  // refused by the server (409), never replaced.
  var mineKey = "mx-link-sent-" + info.token;
  function mine() { try { return JSON.parse(sessionStorage.getItem(mineKey) || "[]"); } catch (e) { return []; } }
  function showMine() {
    var names = mine();
    $("mine").hidden = names.length === 0;
    $("mine-title").textContent = t("yours");
    var list = $("mine-list");
    list.textContent = "";
    names.forEach(function (n) { list.appendChild(el("li", null, n)); });
  }
  function sendFiles(files) {
    var queue = Array.prototype.slice.call(files);
    function next() {
      var file = queue.shift();
      if (!file) { if (info.mode !== "upload") { location.reload(); } return; }
      MX.message("busy", t("sending", file.name));
      var body = new FormData();
      body.append("file", file, file.name);
      fetch(itemUrl(file.name), { method: "POST", body: body, credentials: "same-origin" }).then(function (answer) {
        if (answer.status === 200) {
          var names = mine();
          names.push(file.name);
          sessionStorage.setItem(mineKey, JSON.stringify(names));
          showMine();
          MX.message("info", t("sent", file.name));
        } else {
          MX.message("error", t(answer.status === 409 ? "exists" : "refused", file.name));
        }
        next();
      }).catch(function () { MX.message("error", t("refused", file.name)); next(); });
    }
    next();
  }
  function showUpload() {
    $("share-tools").hidden = false;
    $("upload-label").hidden = false;
    $("upload-text").textContent = t("upload");
    $("upload-file").addEventListener("change", function () { sendFiles($("upload-file").files); $("upload-file").value = ""; });
    if (info.mode === "upload") {
      $("share-card").insertBefore(el("p", { className: "hint" }, t("dropHint")), $("mine"));
      showMine();
    }
  }

  if (info.mode === "upload") { showUpload(); }
  else if (!info.folder) { showFile(); }
  else {
    showFolder();
    if (info.mode === "readupload") { showUpload(); }
  }
})();
