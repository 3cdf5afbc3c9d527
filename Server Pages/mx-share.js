// Share links from the pages: the Share dialog of the browsing page (an item's link with its
// options, Copy link and its QR code), "My links" (every link of the user with its uses, Revoke
// and Edit), and on the administration page every link of every user with its audit and the
// setting "who may share". The QR code is the server's own drawing (<img src="/?action=qr&text=...">,
// web/pages/QrCode.h). Hooks: the browsing page's selection toolbar (#actions, rows marked
// "selected" with data-path and data-kind) and its first toolbar; the administration page's
// settings panel (#panel-settings). Calls: the SOAP operations AddShareLink, ListShareLinks,
// ModifyShareLink, RemoveShareLink, GetShareLinkAudit, GetShareSetting, SetShareSetting.
"use strict";

var MXShare = (function () {
  var TEXTS = {
    en: {
      share: "Share…", shareTitle: "Share “{0}”", myLinks: "My links", mode: "What people with the link can do",
      modeRead: "View and download", modeReadUpload: "View, download and add files",
      modeUpload: "Only send files to me (they see nothing of the folder)", expiry: "The link works",
      day1: "for 1 day", day7: "for 7 days", day30: "for 30 days", onDate: "until a date", never: "with no end",
      date: "Last day", password: "Password (optional)", passwordKeep: "Leave empty to keep it",
      removePassword: "Remove the password", maxDownloads: "Most downloads (empty: no limit)",
      create: "Create the link", save: "Save", cancel: "Cancel", close: "Close", copy: "Copy link",
      copied: "The link is copied: paste it into a message.", qr: "QR code of the link: scan it with a phone",
      linkLabel: "The link", made: "The link is ready. Anyone who has it can use it: send it only to whom it is for.",
      item: "Item", options: "Options", uses: "Uses", lastUse: "Last use", actions: "Actions", revoke: "Revoke",
      edit: "Edit", noLinks: "You have not shared anything yet.", revokeAsk: "Revoke the link to “{0}”? It stops working at once.",
      revoked: "The link to “{0}” no longer works.", saved: "The link is changed.", withPassword: "password",
      untilDate: "until {0}", downloads: "{0} of {1} downloads", downloadsN: "{0} downloads",
      stateexpired: "expired", stateusedup: "used up", never2: "never", allLinks: "Share links",
      creator: "Shared by", audit: "Audit", auditTitle: "Uses of the link to “{0}”", noUses: "Not used yet.",
      time: "Time", address: "Address", what: "What", whoMayShare: "Who may share links",
      whoEveryone: "Every user with a name", whoAdmins: "Administrators only", whoNobody: "Nobody",
      noneYet: "Nobody has shared anything yet.", aopen: "opened", aunlock: "entered the password",
      adownload: "downloaded", azip: "downloaded as ZIP", aupload: "sent", failed: "Something went wrong: {0}"
    },
    fr: {
      share: "Partager…", shareTitle: "Partager « {0} »", myLinks: "Mes liens", mode: "Ce que peuvent faire ceux qui ont le lien",
      modeRead: "Voir et télécharger", modeReadUpload: "Voir, télécharger et ajouter des fichiers",
      modeUpload: "Seulement m’envoyer des fichiers (ils ne voient rien du dossier)", expiry: "Le lien fonctionne",
      day1: "pendant 1 jour", day7: "pendant 7 jours", day30: "pendant 30 jours", onDate: "jusqu’à une date",
      never: "sans fin", date: "Dernier jour", password: "Mot de passe (facultatif)", passwordKeep: "Laisser vide pour le garder",
      removePassword: "Retirer le mot de passe", maxDownloads: "Téléchargements au plus (vide : sans limite)",
      create: "Créer le lien", save: "Enregistrer", cancel: "Annuler", close: "Fermer", copy: "Copier le lien",
      copied: "Le lien est copié : collez-le dans un message.", qr: "QR code du lien : scannez-le avec un téléphone",
      linkLabel: "Le lien", made: "Le lien est prêt. Toute personne qui l’a peut s’en servir : ne l’envoyez qu’à qui il est destiné.",
      item: "Élément", options: "Options", uses: "Utilisations", lastUse: "Dernière utilisation", actions: "Actions",
      revoke: "Révoquer", edit: "Modifier", noLinks: "Vous n’avez encore rien partagé.",
      revokeAsk: "Révoquer le lien vers « {0} » ? Il cesse aussitôt de fonctionner.",
      revoked: "Le lien vers « {0} » ne fonctionne plus.", saved: "Le lien est modifié.", withPassword: "mot de passe",
      untilDate: "jusqu’au {0}", downloads: "{0} téléchargements sur {1}", downloadsN: "{0} téléchargements",
      stateexpired: "expiré", stateusedup: "épuisé", never2: "jamais", allLinks: "Liens de partage",
      creator: "Partagé par", audit: "Historique", auditTitle: "Utilisations du lien vers « {0} »",
      noUses: "Pas encore utilisé.", time: "Heure", address: "Adresse", what: "Action",
      whoMayShare: "Qui peut partager des liens", whoEveryone: "Tout utilisateur ayant un nom",
      whoAdmins: "Les administrateurs seulement", whoNobody: "Personne", noneYet: "Personne n’a encore rien partagé.",
      aopen: "ouvert", aunlock: "mot de passe saisi", adownload: "téléchargé", azip: "téléchargé en ZIP",
      aupload: "envoyé", failed: "Une erreur s’est produite : {0}"
    }
  };
  var lang = MX.lang === "fr" ? "fr" : "en";
  function t(key) {
    var text = TEXTS[lang][key] || TEXTS.en[key] || key;
    for (var i = 1; i < arguments.length; i++) { text = text.split("{" + (i - 1) + "}").join(String(arguments[i])); }
    return text;
  }
  var el = MX.el, S = MarloxSoap;
  var uid = 0;
  function id(prefix) { uid++; return "mxs-" + prefix + "-" + uid; }
  function long(n) { return { type: "xsd:long", text: String(Math.max(0, Math.floor(Number(n) || 0))) }; }
  function lastName(path) { var s = path.split("/").filter(Boolean); return s.length ? s[s.length - 1] : "/"; }
  function fail(error) { MX.message("error", t("failed", error && error.message ? error.message : String(error))); }

  function readLink(node) {
    var link = {};
    ["id", "url", "path", "mode", "creator", "state"].forEach(function (k) { link[k] = S.text(node, k); });
    ["folder", "haspassword", "expires", "created", "maxDownloads", "downloads", "uses", "lastUse"].forEach(function (k) {
      link[k] = Number(S.text(node, k)) || 0;
    });
    return link;
  }
  function listLinks(everyone) {
    return S.call("ListShareLinks", [["everyone", S.int(everyone ? 1 : 0)]]).then(function (answer) {
      return S.children(answer, "links").map(readLink);
    });
  }

  function dialog(labelledBy) {
    var d = el("dialog", { className: "wide share-dialog", attrs: { "aria-labelledby": labelledBy } });
    d.addEventListener("close", function () { d.remove(); });
    document.body.appendChild(d);
    return d;
  }
  // The clipboard API where the browser allows it, else the selection's copy (a page served
  // over plain HTTP from another machine is no secure context).
  function copyByCommand(text) {
    var area = el("textarea", { value: text, attrs: { "aria-hidden": "true" } });
    document.body.appendChild(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  }
  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      return navigator.clipboard.writeText(text).catch(function () { copyByCommand(text); });
    }
    copyByCommand(text);
    return Promise.resolve();
  }
  function qrImage(url) {
    return el("img", { className: "share-qr", src: "/?action=qr&text=" + encodeURIComponent(url), alt: t("qr"),
      width: 200, height: 200 });
  }
  function linkBox(url, into) {
    var field = id("url");
    var status = el("p", { className: "hint", attrs: { role: "status", "aria-live": "polite" } });
    into.appendChild(el("div", { className: "share-result" },
      el("label", { className: "field", htmlFor: field }, el("span", null, t("linkLabel")),
        el("input", { id: field, type: "text", readOnly: true, value: url, className: "share-url" })),
      el("div", { className: "row" }, el("button", { type: "button", className: "share-copy", onclick: function () {
        copyText(url).then(function () { status.textContent = t("copied"); });
      } }, t("copy"))),
      status, qrImage(url)));
  }

  // The options of a link, in a form: for a new link (item) or an existing one (link).
  function optionsForm(folder, link, submitText, onSubmit, onCancel) {
    var form = el("form", { className: "share-form" });
    var modes = [["read", "modeRead"]];
    if (folder) { modes.push(["readupload", "modeReadUpload"], ["upload", "modeUpload"]); }
    var modeName = id("mode");
    var fieldset = el("fieldset", null, el("legend", null, t("mode")));
    modes.forEach(function (m) {
      var input = el("input", { type: "radio", name: modeName, value: m[0], checked: (link ? link.mode : "read") === m[0] });
      fieldset.appendChild(el("label", { className: "check" }, input, " ", t(m[1])));
    });
    form.appendChild(fieldset);
    var expiryId = id("expiry"), dateId = id("date");
    var expiry = el("select", { id: expiryId },
      el("option", { value: "1" }, t("day1")), el("option", { value: "7" }, t("day7")),
      el("option", { value: "30" }, t("day30")), el("option", { value: "date" }, t("onDate")),
      el("option", { value: "never" }, t("never")));
    var dateInput = el("input", { type: "date", id: dateId });
    var dateField = el("label", { className: "field", htmlFor: dateId, hidden: true }, el("span", null, t("date")), dateInput);
    if (link) {
      if (link.expires > 0) {
        expiry.value = "date";
        var d = new Date((link.expires - 1) * 1000);
        dateInput.value = d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
        dateField.hidden = false;
      } else { expiry.value = "never"; }
    } else { expiry.value = "7"; }
    expiry.addEventListener("change", function () { dateField.hidden = expiry.value !== "date"; });
    form.appendChild(el("label", { className: "field", htmlFor: expiryId }, el("span", null, t("expiry")), expiry));
    form.appendChild(dateField);
    var passwordId = id("password");
    var password = el("input", { type: "password", id: passwordId, autocomplete: "new-password",
      placeholder: link && link.haspassword ? t("passwordKeep") : "" });
    form.appendChild(el("label", { className: "field", htmlFor: passwordId }, el("span", null, t("password")), password));
    var remove = el("input", { type: "checkbox" });
    if (link && link.haspassword) { form.appendChild(el("label", { className: "check" }, remove, " ", t("removePassword"))); }
    var maxId = id("max");
    var max = el("input", { type: "number", id: maxId, min: "1", step: "1", value: link && link.maxDownloads ? String(link.maxDownloads) : "" });
    form.appendChild(el("label", { className: "field", htmlFor: maxId }, el("span", null, t("maxDownloads")), max));
    form.appendChild(el("div", { className: "row" },
      el("button", { type: "submit" }, submitText),
      el("button", { type: "button", className: "secondary", onclick: onCancel }, t("cancel"))));
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      var now = Math.floor(Date.now() / 1000), expires = 0;
      if (expiry.value === "date" && dateInput.value) {
        var parts = dateInput.value.split("-").map(Number);
        expires = Math.floor(new Date(parts[0], parts[1] - 1, parts[2] + 1).getTime() / 1000);  // the whole last day
      } else if (expiry.value !== "never" && expiry.value !== "date") {
        expires = now + Number(expiry.value) * 86400;
      }
      var mode = form.querySelector("input[name=" + modeName + "]:checked").value;
      onSubmit({ mode: mode, expires: expires, password: password.value, removePassword: remove.checked,
        maxDownloads: Number(max.value) > 0 ? Math.floor(Number(max.value)) : 0 });
    });
    return form;
  }

  // The Share dialog of an item of the browsing page.
  function openShare(path, folder) {
    var titleId = id("title");
    var d = dialog(titleId);
    d.appendChild(el("h2", { id: titleId }, t("shareTitle", lastName(path))));
    var body = el("div");
    d.appendChild(body);
    body.appendChild(optionsForm(folder, null, t("create"), function (o) {
      S.call("AddShareLink", [["path", S.string(path)], ["mode", S.string(o.mode)], ["password", S.string(o.password)],
        ["expires", long(o.expires)], ["maxDownloads", long(o.maxDownloads)]]).then(function (answer) {
        var link = readLink(S.child(answer, "return") || answer);
        body.textContent = "";
        body.appendChild(el("p", { className: "message info" }, t("made")));
        linkBox(link.url, body);
        body.appendChild(el("div", { className: "row" }, el("button", { type: "button", className: "secondary",
          onclick: function () { d.close(); } }, t("close"))));
        body.querySelector(".share-copy").focus();
      }, fail);
    }, function () { d.close(); }));
    d.showModal();
  }

  function optionsText(link) {
    var parts = [t(link.mode === "upload" ? "modeUpload" : link.mode === "readupload" ? "modeReadUpload" : "modeRead")];
    if (link.haspassword) { parts.push(t("withPassword")); }
    if (link.expires > 0) { parts.push(t("untilDate", MX.date(link.expires))); }
    if (link.maxDownloads > 0) { parts.push(t("downloads", link.downloads, link.maxDownloads)); }
    else if (link.downloads > 0) { parts.push(t("downloadsN", link.downloads)); }
    if (link.state !== "live") { parts.push(t("state" + link.state)); }
    return parts.join(" · ");
  }

  function linksTable(links, admin, refresh) {
    var headers = [t("item")].concat(admin ? [t("creator")] : [], [t("options"), t("uses"), t("lastUse"), t("actions")]);
    var head = el("tr");
    headers.forEach(function (h) { head.appendChild(el("th", { scope: "col" }, h)); });
    var table = el("table", { className: "list share-links" }, el("thead", null, head));
    var tbody = el("tbody");
    table.appendChild(tbody);
    links.forEach(function (link) {
      var buttons = el("td", { className: "share-actions" });
      if (!admin) {
        buttons.appendChild(el("button", { type: "button", className: "secondary", onclick: function () { copyText(link.url).then(function () { MX.message("info", t("copied")); }); } }, t("copy")));
        buttons.appendChild(el("button", { type: "button", className: "secondary", onclick: function () { editLink(link, refresh); } }, t("edit")));
      } else {
        buttons.appendChild(el("button", { type: "button", className: "secondary", onclick: function () { showAudit(link); } }, t("audit")));
      }
      buttons.appendChild(el("button", { type: "button", className: "danger", onclick: function () {
        if (!window.confirm(t("revokeAsk", lastName(link.path)))) { return; }
        S.call("RemoveShareLink", [["id", S.string(link.id)]]).then(function () {
          MX.message("info", t("revoked", lastName(link.path)));
          refresh();
        }, fail);
      } }, t("revoke")));
      var row = el("tr", { attrs: { "data-link": link.id } },
        el("td", { className: "name" }, el("a", { href: link.url, target: "_blank", rel: "noreferrer" }, link.path)));
      if (admin) { row.appendChild(el("td", null, link.creator)); }
      row.appendChild(el("td", null, optionsText(link)));
      row.appendChild(el("td", null, String(link.uses)));
      row.appendChild(el("td", { className: "date" }, link.lastUse ? MX.date(link.lastUse) : t("never2")));
      row.appendChild(buttons);
      tbody.appendChild(row);
    });
    return table;
  }

  function editLink(link, refresh) {
    var titleId = id("title");
    var d = dialog(titleId);
    d.appendChild(el("h2", { id: titleId }, t("shareTitle", lastName(link.path))));
    d.appendChild(optionsForm(link.folder, link, t("save"), function (o) {
      S.call("ModifyShareLink", [["id", S.string(link.id)], ["mode", S.string(o.mode)], ["password", S.string(o.password)],
        ["removePassword", S.int(o.removePassword ? 1 : 0)], ["expires", long(o.expires)],
        ["maxDownloads", long(o.maxDownloads)]]).then(function () {
        d.close();
        MX.message("info", t("saved"));
        refresh();
      }, fail);
    }, function () { d.close(); }));
    d.showModal();
  }

  function openMyLinks() {
    var titleId = id("title");
    var d = dialog(titleId);
    d.appendChild(el("h2", { id: titleId }, t("myLinks")));
    var body = el("div");
    d.appendChild(body);
    d.appendChild(el("div", { className: "row" }, el("button", { type: "button", onclick: function () { d.close(); } }, t("close"))));
    function refresh() {
      listLinks(false).then(function (links) {
        body.textContent = "";
        body.appendChild(links.length ? linksTable(links, false, refresh) : el("p", { className: "empty" }, t("noLinks")));
      }, fail);
    }
    refresh();
    d.showModal();
  }

  function showAudit(link) {
    var titleId = id("title");
    var d = dialog(titleId);
    d.appendChild(el("h2", { id: titleId }, t("auditTitle", lastName(link.path))));
    var body = el("div");
    d.appendChild(body);
    d.appendChild(el("div", { className: "row" }, el("button", { type: "button", onclick: function () { d.close(); } }, t("close"))));
    S.call("GetShareLinkAudit", [["id", S.string(link.id)]]).then(function (answer) {
      var uses = S.children(answer, "uses");
      if (!uses.length) { body.appendChild(el("p", { className: "empty" }, t("noUses"))); return; }
      var tbody = el("tbody");
      uses.slice().reverse().forEach(function (use) {
        tbody.appendChild(el("tr", null, el("td", null, MX.date(Number(S.text(use, "time")))), el("td", null, S.text(use, "address")),
          el("td", null, t("a" + S.text(use, "action")) + (S.text(use, "path") ? " " + S.text(use, "path") : ""))));
      });
      body.appendChild(el("table", { className: "list share-audit" }, el("thead", null, el("tr", null,
        el("th", { scope: "col" }, t("time")), el("th", { scope: "col" }, t("address")), el("th", { scope: "col" }, t("what")))), tbody));
    }, fail);
    d.showModal();
  }

  // --- Hooks ----------------------------------------------------------------------------

  function hookBrowse() {
    var actions = document.getElementById("actions");
    if (!actions) { return; }
    var share = el("button", { type: "button", className: "secondary", id: "act-share" }, t("share"));
    actions.insertBefore(share, document.getElementById("act-clear"));
    share.addEventListener("click", function () {
      var rows = document.querySelectorAll("#entries tr.selected");
      if (rows.length === 1) { openShare(rows[0].dataset.path, rows[0].dataset.kind === "folder"); }
    });
    // One selected item can be shared (the toolbar shows while items are selected).
    new MutationObserver(function () {
      share.hidden = document.querySelectorAll("#entries tr.selected").length !== 1;
    }).observe(document.getElementById("entries"), { subtree: true, attributes: true, attributeFilter: ["class"], childList: true });
    var tools = document.querySelector("#card .toolbar");
    tools.appendChild(el("button", { type: "button", className: "secondary", id: "my-links", onclick: openMyLinks }, t("myLinks")));
  }

  function hookAdmin() {
    var panel = document.getElementById("panel-settings");
    if (!panel) { return; }
    var titleId = id("title"), whoId = id("who");
    var who = el("select", { id: whoId }, el("option", { value: "0" }, t("whoEveryone")),
      el("option", { value: "1" }, t("whoAdmins")), el("option", { value: "2" }, t("whoNobody")));
    var list = el("div");
    var card = el("section", { className: "card", id: "share-links-admin", attrs: { "aria-labelledby": titleId } },
      el("h2", { id: titleId }, t("allLinks")),
      el("label", { className: "field", htmlFor: whoId }, el("span", null, t("whoMayShare")), who), list);
    panel.appendChild(card);
    S.call("GetShareSetting", []).then(function (answer) { who.value = S.text(answer, "result") || "0"; }, function () {});
    who.addEventListener("change", function () {
      S.call("SetShareSetting", [["whoMayShare", S.int(Number(who.value))]]).then(function () { MX.message("info", t("saved")); }, fail);
    });
    function refresh() {
      listLinks(true).then(function (links) {
        list.textContent = "";
        list.appendChild(links.length ? linksTable(links, true, refresh) : el("p", { className: "empty" }, t("noneYet")));
      }, fail);
    }
    refresh();
  }

  if (document.getElementById("actions")) { hookBrowse(); }
  if (document.getElementById("panel-settings")) { hookAdmin(); }
  return { openShare: openShare, openMyLinks: openMyLinks, t: t };
})();
