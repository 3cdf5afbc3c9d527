// "Connect as a drive": a button in the browsing page's header bar opens a dialog that gives the
// address to type into each system's file manager (the shares over WebDAV, on the same address
// as this page), with a copy button, and what Windows needs (HTTPS for a password, its 50 MB
// file limit and how to raise it).
"use strict";

var MXDrive = (function () {
  var t = MX.t;

  // MX.el with the children as an array.
  function el(tag, props, children) {
    return MX.el.apply(null, [tag, props].concat(children === undefined ? [] :
      Array.isArray(children) ? children : [children]));
  }

  MX.addTexts({
    en: {
      driveOpen: "Connect as a drive",
      driveTitle: "Connect as a drive",
      driveIntro: "Your computer or phone can open these folders like a disk of its own: give it this address, then your user name and password on this server.",
      driveAddress: "Address",
      driveCopy: "Copy",
      driveCopied: "Address copied.",
      driveCopyFailed: "Select the address and copy it.",
      driveWindows: "Windows",
      driveWindowsHow: "In File Explorer, right-click This PC, choose \u201cMap network drive\u2026\u201d, and type in Folder:",
      driveWindowsHttps: "Windows sends a password only over HTTPS: use the https:// address. The first time, it may say that it does not know the certificate the server made for itself.",
      driveWindowsLimit: "Windows refuses files over 50 MB by default. To raise the limit, set FileSizeLimitInBytes (up to 4294967295, 4 GB) under HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters in the Registry Editor, then restart the WebClient service (or the computer).",
      driveMac: "macOS",
      driveMacHow: "In the Finder, choose Go, then \u201cConnect to Server\u2026\u201d (\u2318K), and type:",
      driveLinux: "Linux",
      driveGnome: "GNOME Files: Other Locations, then Connect to Server:",
      driveKde: "KDE Dolphin: type in the location bar:",
      driveDavfs: "davfs2, from a terminal:",
      drivePhone: "Phones and tablets",
      drivePhoneHow: "A file manager app that connects to WebDAV servers takes the same address, user name and password.",
      driveClose: "Close"
    },
    fr: {
      driveOpen: "Connecter comme un lecteur",
      driveTitle: "Connecter comme un lecteur",
      driveIntro: "Votre ordinateur ou votre téléphone peut ouvrir ces dossiers comme un disque à lui : donnez-lui cette adresse, puis votre nom d'utilisateur et votre mot de passe sur ce serveur.",
      driveAddress: "Adresse",
      driveCopy: "Copier",
      driveCopied: "Adresse copiée.",
      driveCopyFailed: "Sélectionnez l'adresse et copiez-la.",
      driveWindows: "Windows",
      driveWindowsHow: "Dans l'Explorateur de fichiers, faites un clic droit sur Ce PC, choisissez « Connecter un lecteur réseau… », et saisissez dans Dossier :",
      driveWindowsHttps: "Windows n'envoie un mot de passe qu'en HTTPS : utilisez l'adresse https://. La première fois, il peut dire qu'il ne connaît pas le certificat que le serveur a créé lui-même.",
      driveWindowsLimit: "Par défaut, Windows refuse les fichiers de plus de 50 Mo. Pour relever la limite, réglez FileSizeLimitInBytes (jusqu'à 4294967295, 4 Go) sous HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters dans l'Éditeur du Registre, puis redémarrez le service WebClient (ou l'ordinateur).",
      driveMac: "macOS",
      driveMacHow: "Dans le Finder, choisissez Aller, puis « Se connecter au serveur… » (\u2318K), et saisissez :",
      driveLinux: "Linux",
      driveGnome: "Fichiers de GNOME : Autres emplacements, puis Connexion à un serveur :",
      driveKde: "Dolphin de KDE : saisissez dans la barre d'emplacement :",
      driveDavfs: "davfs2, dans un terminal :",
      drivePhone: "Téléphones et tablettes",
      drivePhoneHow: "Une application de gestion de fichiers qui se connecte aux serveurs WebDAV prend la même adresse, le même nom d'utilisateur et le même mot de passe.",
      driveClose: "Fermer"
    }
  });

  // The addresses of this server as each client spells them. secure: the page came over HTTPS,
  // or the server offers it on the same port.
  function addresses(location, secure) {
    var host = location.host;
    var https = location.protocol === "https:" || secure;
    var web = (https ? "https://" : "http://") + host + "/";
    return {
      web: web,
      windows: "https://" + host + "/",
      gnome: (https ? "davs://" : "dav://") + host + "/",
      kde: (https ? "webdavs://" : "webdav://") + host + "/",
      davfs: "sudo mount -t davfs " + web + " /mnt/marlox"
    };
  }

  var dialog = null;
  var status = null;

  function copyable(id, text) {
    var input = el("input", { id: id, className: "drive-address", value: text, readOnly: true,
      attrs: { "aria-label": t("driveAddress") } });
    var button = el("button", { type: "button", className: "secondary", attrs: { "data-copy": id } }, t("driveCopy"));
    button.addEventListener("click", function () { copy(input); });
    return el("div", { className: "drive-row" }, [input, button]);
  }

  function copy(input) {
    var done = function () { status.textContent = t("driveCopied"); };
    var failed = function () { input.select(); status.textContent = t("driveCopyFailed"); };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(input.value).then(done, failed);
    } else {
      failed();
    }
  }

  function section(title, parts) {
    return el("section", { className: "drive-system" }, [el("h3", {}, title)].concat(parts));
  }

  function build() {
    var meta = document.querySelector('meta[name="marlox-secure-offer"]');
    var a = addresses(window.location, !!meta && meta.getAttribute("content") === "1");
    status = el("p", { id: "drive-status", className: "hint", attrs: { role: "status", "aria-live": "polite" } });
    var close = el("button", { type: "button", id: "drive-close" }, t("driveClose"));
    dialog = el("dialog", { id: "drive", className: "wide", attrs: { "aria-labelledby": "drive-title" } }, [
      el("div", { className: "row" }, [el("h2", { id: "drive-title", className: "grow flush" }, t("driveTitle")), close]),
      el("p", {}, t("driveIntro")),
      copyable("drive-web", a.web),
      status,
      section(t("driveWindows"), [el("p", {}, t("driveWindowsHow")), copyable("drive-windows", a.windows),
        el("p", { className: "hint" }, t("driveWindowsHttps")), el("p", { className: "hint" }, t("driveWindowsLimit"))]),
      section(t("driveMac"), [el("p", {}, t("driveMacHow")), copyable("drive-mac", a.web)]),
      section(t("driveLinux"), [el("p", {}, t("driveGnome")), copyable("drive-gnome", a.gnome),
        el("p", {}, t("driveKde")), copyable("drive-kde", a.kde),
        el("p", {}, t("driveDavfs")), copyable("drive-davfs", a.davfs)]),
      section(t("drivePhone"), [el("p", {}, t("drivePhoneHow"))])
    ]);
    close.addEventListener("click", function () { dialog.close(); });
    document.body.appendChild(dialog);
  }

  function open() {
    if (!dialog) { build(); }
    status.textContent = "";
    dialog.showModal();
  }

  // The hook: a button in the header bar, before the user's name.
  function offer() {
    var who = MX.$("who");
    if (!who) { return; }
    var button = el("button", { type: "button", id: "drive-open", className: "secondary" }, t("driveOpen"));
    button.addEventListener("click", open);
    who.parentNode.insertBefore(button, who);
  }

  offer();

  return { addresses: addresses, open: open };
})();
