// Safe sharing on the administration page. The folder picker opens at the home folder of the
// account the server runs as (or /srv, /media for a service account) with shortcuts to it, its
// Pictures and Documents and each mounted disk; the server writes these places into
// <meta name="marlox-places"> as JSON. Sharing "/", a system folder (or a folder inside one) or
// a whole home folder asks a second, explicit confirmation that says what it exposes.
"use strict";

var MXSafeShare = (function () {
  var t = MX.t, el = MX.el, $ = MX.$;

  MX.addTexts({
    en: {
      places: "Places", placeHome: "Home", placePictures: "Pictures", placeDocuments: "Documents",
      placeDisk: "Disk {0}", placeSrv: "Served files (/srv)", placeMedia: "Disks (/media)",
      riskyTitle: "Share {0}?",
      riskyRoot: "This is the whole disk of this computer. Whoever gets this share sees every file of every account and of the system: its settings in /etc, the administrator's files in /root, every home folder.",
      riskySystem: "{0} belongs to the system, not to anyone's documents. Whoever gets this share sees how this computer is set up, and files that must stay private.",
      riskyHome: "{0} is a whole home folder. Besides documents and photos it holds browser profiles with saved passwords, keys (.ssh), mail and settings. Share only the folders meant for others, such as Pictures.",
      riskyYes: "Share it anyway", riskyNo: "Choose another folder"
    },
    fr: {
      places: "Emplacements", placeHome: "Dossier personnel", placePictures: "Images", placeDocuments: "Documents",
      placeDisk: "Disque {0}", placeSrv: "Fichiers servis (/srv)", placeMedia: "Disques (/media)",
      riskyTitle: "Partager {0} ?",
      riskyRoot: "C'est le disque entier de cet ordinateur. Qui reçoit ce partage voit tous les fichiers de tous les comptes et du système : ses réglages dans /etc, les fichiers de l'administrateur dans /root, chaque dossier personnel.",
      riskySystem: "{0} appartient au système, pas aux documents de quelqu'un. Qui reçoit ce partage voit comment cet ordinateur est configuré, et des fichiers qui doivent rester privés.",
      riskyHome: "{0} est un dossier personnel entier. En plus des documents et des photos, il contient les profils du navigateur avec les mots de passe enregistrés, des clés (.ssh), le courrier et les réglages. Ne partagez que les dossiers destinés aux autres, comme Images.",
      riskyYes: "Partager quand même", riskyNo: "Choisir un autre dossier"
    }
  });

  var places = { start: "/", places: [] };
  var meta = document.querySelector('meta[name="marlox-places"]');
  try { if (meta) { places = JSON.parse(meta.getAttribute("content")); } } catch (e) { /* the defaults */ }

  var SYSTEM = ["/etc", "/usr", "/var", "/boot", "/root", "/proc", "/sys", "/dev", "/bin", "/sbin", "/lib", "/lib64", "/run"];

  function trim(path) { return path.length > 1 ? path.replace(/\/+$/, "") : path; }

  // What sharing path would expose: "root", "system", "home" or "" (nothing out of the ordinary).
  function risk(path) {
    var p = trim(String(path || ""));
    if (p === "/" || p === "") { return "root"; }
    if (SYSTEM.some(function (s) { return p === s || p.indexOf(s + "/") === 0; })) { return "system"; }
    var home = places.places.filter(function (x) { return x.kind === "home"; })[0];
    if ((home && p === trim(home.path)) || /^\/home\/[^/]+$/.test(p) || p === "/home") { return "home"; }
    return "";
  }

  var approved = {};
  var dialog = null, answer = null;
  function dialogBox() {
    if (dialog) { return dialog; }
    dialog = el("dialog", { id: "risky", attrs: { "aria-labelledby": "risky-title", "aria-describedby": "risky-text" } },
      el("h2", { id: "risky-title" }), el("p", { id: "risky-text" }),
      el("div", { className: "row" },
        el("button", { type: "button", id: "risky-yes", className: "danger", onclick: function () { close(true); } }, t("riskyYes")),
        el("button", { type: "button", id: "risky-no", className: "secondary", onclick: function () { close(false); } }, t("riskyNo"))));
    dialog.addEventListener("close", function () { close(false); });
    document.body.appendChild(dialog);
    return dialog;
  }
  function close(yes) {
    if (dialog.open) { dialog.close(); }
    if (answer) { var f = answer; answer = null; f(yes); }
  }

  // Resolves true when path may be shared: nothing risky, already confirmed, or confirmed now.
  function confirmShare(path) {
    var kind = risk(path);
    if (!kind || approved[trim(path)]) { return Promise.resolve(true); }
    var box = dialogBox();
    $("risky-title").textContent = t("riskyTitle", path);
    $("risky-text").textContent = t(kind === "root" ? "riskyRoot" : kind === "system" ? "riskySystem" : "riskyHome", path);
    return new Promise(function (resolve) {
      answer = function (yes) { if (yes) { approved[trim(path)] = true; } resolve(yes); };
      box.showModal();
      $("risky-no").focus();
    });
  }

  var LABELS = { home: "placeHome", pictures: "placePictures", documents: "placeDocuments", disk: "placeDisk",
    srv: "placeSrv", media: "placeMedia" };
  // The shortcuts above the picker's list; go(path) opens a folder in the picker.
  function shortcuts(go) {
    var picker = $("picker");
    if (!picker || $("pick-places") || !places.places.length) { return; }
    var nav = el("nav", { id: "pick-places", className: "row places", attrs: { "aria-label": t("places") } });
    places.places.forEach(function (place) {
      var name = place.path.split("/").filter(Boolean).pop() || place.path;
      nav.appendChild(el("button", { type: "button", className: "secondary", title: place.path,
        onclick: function () { go(place.path); } }, t(LABELS[place.kind] || "placeDisk", name)));
    });
    picker.insertBefore(nav, $("pick-go"));
  }

  return { start: function () { return places.start || "/"; }, risk: risk, confirmShare: confirmShare, shortcuts: shortcuts };
})();
