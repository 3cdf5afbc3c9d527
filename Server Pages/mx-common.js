// What both pages share: the texts in English and French (chosen from the browser's
// languages), the message line, and small formatting helpers.
"use strict";

var MX = (function () {
  var TEXTS = {
    en: {
      signIn: "Sign in", signOut: "Sign out", signedInAs: "Signed in as {0}", guestVisitor: "Visitor (not signed in)",
      folderPath: "Folder path", home: "Home", up: "Up", upTitle: "Parent folder (Backspace)",
      filter: "Filter by name", selectAll: "Select all", name: "Name", size: "Size", modified: "Modified",
      zipAll: "Download folder as ZIP", zipSome: "Download {0} as ZIP", upload: "Upload files",
      dropHint: "Tip: drop files anywhere on this list to upload them here.", dropNow: "Drop to upload into {0}",
      adminLink: "Administration", uploads: "Uploads", close: "Close", replace: "Replace", skip: "Keep the old one",
      replaceTitle: "Replace “{0}”?", replaceText: "A file with this name is already in this folder. Replace it with the one you are uploading?",
      previous: "Previous", next: "Next", download: "Download", loading: "Loading…",
      emptyFolder: "This folder is empty.", noMatch: "Nothing here matches “{0}”.",
      notFound: "This folder does not exist or you may not open it.", caption: "{0} and {1}",
      folders_one: "{0} folder", folders_other: "{0} folders", files_one: "{0} file", files_other: "{0} files",
      dropRefused: "Nothing was uploaded: you may look and download in {0}, but not add files.",
      folderKind: "Folder", fileKind: "File", noAccount: "No account is set up yet. The owner of this server must first open the administration page on the server's own computer.",
      signedOut: "You are signed out.", signedOutHint: "Close this tab, or sign in again.",
      upWaiting: "waiting", upSending: "{0} of {1} · {2}/s · {3} left", upDone: "done", upCancelled: "cancelled",
      upSkipped: "skipped (kept the old file)", upRefused: "refused: you may not upload into this folder",
      upFailed: "failed: the connection was lost or the server refused the file", upTotal: "{0} of {1} files · {2} of {3}",
      upTotalRunning: "{0} of {1} files · {2} of {3} · {4}/s · {5} left", cancel: "Cancel", cancelFile: "Cancel {0}",
      tooBig: "This file is too large to show here; download it instead.", cannotShow: "This file cannot be shown here.",
      authNeeded: "The server asks you to sign in.", failed: "Something went wrong: {0}", sec: "{0} s", min: "{0} min",
      noWriteHere: "You can look and download here, but not upload.",
      newFolder: "New folder", folderName: "Name of the new folder", create: "Create", trashOpen: "Deleted files",
      selection: "Selected items", picked1: "1 selected", pickedN: "{0} selected", rename: "Rename", renameTitle: "Rename (F2)",
      renameLabel: "New name for {0}", moveTo: "Move to…", copyTo: "Copy to…", delete: "Delete",
      deleteTitle: "Move to Deleted files (Delete key)", clearSelection: "Clear selection", working: "Working…",
      quoted: "“{0}”", itemsN: "{0} items", made: "Made the folder “{0}”.", renamed: "Renamed “{0}” to “{1}”.",
      movedTo: "Moved {0} to {1}.", copiedTo: "Copied {0} to {1}.", moveTitle: "Move {0} to…", copyTitle: "Copy {0} to…",
      targetWhere: "Folder: {0}", moveHere: "Move here", copyHere: "Copy here", noSubfolder: "No folder inside.",
      cannotAddHere: "You can't add these items here.",
      deleted1: "“{0}” moved to Deleted files.", deletedN: "{0} items moved to Deleted files.", undo: "Undo",
      restored1: "“{0}” is back in {1}.", restoredN: "{0} items are back.",
      noMkdir: "You can't make folders in {0}.", noRename: "You can't rename “{1}” in {0}.",
      noMove: "You can't move “{1}” to {0}.", noCopy: "You can't copy “{1}” to {0}.",
      noDelete: "You can't delete files in {0}.", noDeleteFolder: "You can't delete the folder “{1}” in {0}.", noRestore: "You can't put “{1}” back in {0}.",
      gone: "“{0}” is no longer there.", taken: "“{0}” already exists in {1}.", noParent: "The folder {0} no longer exists.",
      conflict: "“{0}” can't go into {1}: a folder can't go into itself.",
      badName: "“{0}” can't be a name: a name is not empty, has no “/” and is not “.” or “..”.",
      noTrash: "“{0}” was not deleted: its disk has no place for deleted files.",
      locked: "“{0}” is open elsewhere (a program or a connected drive has locked it): try again once it is closed.",
      lost: "The connection to the server was lost.", refusedWhy: "“{0}” could not be changed: {1}",
      trashEmpty: "Empty the trash", trashHint: "Deleted files are removed for good after 30 days, unless the owner of this server chose another time.",
      trashNone: "Nothing was deleted.", restore: "Restore", restoreName: "Restore {0}", trashFrom: "From {0} · deleted {1}",
      trashBy: "by {0}", trashFailed: "The deleted files could not be listed.",
      trashEmptyAsk: "Remove every deleted file for good? This can't be undone.",
      trashEmptyNo: "Only the administrator can empty the trash.", trashEmptied: "The trash is empty.",
      // administration
      admin: "Administration", browseLink: "Browse files", tabUsers: "Users and folders", tabSettings: "Settings", tabAddresses: "Addresses",
      users: "Users", addUser: "Add a user", noUsers: "No user yet.", guestTag: "guest", adminTag: "administrator", noNameTag: "no user name",
      displayName: "Name shown", userName: "User name (to sign in)", password: "Password", passwordKeep: "Leave empty to keep the current one",
      passwordNew: "Choose a password", guestCheck: "Guest account", guestExplain: "Everyone who does not sign in sees this account's folders, without a password.",
      adminCheck: "Administrator (may open this page)", apply: "Apply", deleteUser: "Delete this user", confirmDelete: "Delete {0}?",
      userNameRequired: "A user name is required (only the guest account has none).", passwordRequired: "A password is required: an account without one cannot sign in.", newUser: "New user",
      shares: "Shared folders", noShares: "No shared folder yet: this user sees nothing.", addShare: "Share a folder",
      shareAs: "Shown as", folderOnComputer: "Folder on this computer", choose: "Choose…", removeShare: "Stop sharing",
      rightsLabel: "What this user can do there", rRead: "Can see and download", rAdd: "Can also add files",
      rAddHint: "Upload new files; nothing already there changes.", rChange: "Can also change and delete",
      rChangeHint: "Replace, rename, move and delete files; make and delete folders.",
      rAdvanced: "Advanced: each right", rCustom: "Change rights", inherit: "Same rights as the folder above",
      followLinks: "Follow links out of this folder",
      followLinksExplain: "Off: a shortcut (symbolic link) inside the folder works only when it leads to a place inside the folder; on: shortcuts lead anywhere on this computer, as they do for you.",
      withoutTrash: "Delete without trash where the disk has none",
      withoutTrashExplain: "Deleted files normally go to the disk's trash and can be restored. Where no trash can be made on the disk (a read-only or foreign disk), deleting is refused; with this on, files there are deleted for good.",
      shareSave: "Share", pickTitle: "Choose a folder", pickThis: "Share this folder", pickUp: "Up one level", pickEmpty: "No folder inside.",
      treeTitle: "What {0} sees", treeHint: "Every folder of this user with what the user can really do there.",
      canSee: "see & download", canAdd: "add files", canChange: "change & delete", canReplace: "replace files",
      canAppend: "append", canDeleteFiles: "delete files", canMkdir: "make folders", canRmdir: "delete folders", cannotSee: "no access", expand: "Show inside {0}",
      port: "Port", adminLocal: "Administration only from this computer", adminAuth: "Administration asks for a password",
      adminRemoteHint: "From another computer, administration always asks for an administrator's user name and password (or the administrator password) and works only at the https:// address.",
      adminRemoteWarn: "To allow administration from other computers, also tick “Administration asks for a password”: the server refuses administration open to the network without one.",
      adminPassword: "Administrator password", adminPasswordHint: "Used when administration asks for a password and no administrator account signs in. Applying the settings sets it to what this box holds: empty means no such password.",
      applySettings: "Apply settings", gateway: "Internet gateway (router)", gwNone: "No gateway found that can forward a port.",
      gwFound: "A gateway is present.", gwForwarded: "Port {0} is forwarded: friends can reach you from the internet.",
      gwNotForwarded: "Port {0} is not forwarded yet.", forwardNow: "Forward my port now", forwardOk: "The port is forwarded.",
      forwardFail: "The gateway refused to forward the port.", online: "Connected to the internet", offline: "No route to the internet found",
      https: "Secure connection (HTTPS)", fingerprint: "Certificate fingerprint (SHA-256)", redirectHttps: "Send visitors to the secure address",
      addressesTitle: "Addresses to give out", addressesHint: "Give one of these addresses to your friends, with their user name and password.",
      copy: "Copy", copied: "Copied", noAddress: "No address found.",
      unsaved1: "1 unsaved change", unsavedN: "{0} unsaved changes", save: "Save", discard: "Discard", saved: "Saved. The changes are in effect.",
      discarded: "Changes discarded.", discardFailed: "the server did not drop the changes", applied: "Done.", settingsApplied: "Settings applied; Save writes them to the configuration file.",
      setupTitle: "Welcome! Let's set up your server", setupStep1: "1. Add an account", setupStep2: "2. Share a folder", setupStep3: "3. Give out the address",
      setupIntro: "Create an account for someone who will use your files, for example “Grandma”.",
      setupNext: "Next", setupShareIntro: "Choose a folder of this computer that {0} may open.", setupDone: "All set!",
      setupDoneText: "{0} can now open one of these addresses and sign in with the user name “{1}”.", setupFinish: "Finish",
      setupSkip: "Skip the guided setup", needPicker: "Choose a folder first.", loadFailed: "Could not load: {0}",
      signInAdmin: "Reload the page and sign in with an administrator's user name and password."
    },
    fr: {
      signIn: "Se connecter", signOut: "Se déconnecter", signedInAs: "Connecté en tant que {0}", guestVisitor: "Visiteur (non connecté)",
      folderPath: "Chemin du dossier", home: "Accueil", up: "Remonter", upTitle: "Dossier parent (Retour arrière)",
      filter: "Filtrer par nom", selectAll: "Tout sélectionner", name: "Nom", size: "Taille", modified: "Modifié",
      zipAll: "Télécharger le dossier en ZIP", zipSome: "Télécharger {0} en ZIP", upload: "Envoyer des fichiers",
      dropHint: "Astuce : déposez des fichiers sur cette liste pour les envoyer ici.", dropNow: "Déposez pour envoyer dans {0}",
      adminLink: "Administration", uploads: "Envois", close: "Fermer", replace: "Remplacer", skip: "Garder l'ancien",
      replaceTitle: "Remplacer « {0} » ?", replaceText: "Un fichier de ce nom existe déjà dans ce dossier. Le remplacer par celui que vous envoyez ?",
      previous: "Précédent", next: "Suivant", download: "Télécharger", loading: "Chargement…",
      emptyFolder: "Ce dossier est vide.", noMatch: "Rien ici ne correspond à « {0} ».",
      notFound: "Ce dossier n'existe pas ou vous ne pouvez pas l'ouvrir.", caption: "{0} et {1}",
      folders_one: "{0} dossier", folders_other: "{0} dossiers", files_one: "{0} fichier", files_other: "{0} fichiers",
      dropRefused: "Rien n'a été envoyé : dans {0}, vous pouvez regarder et télécharger, mais pas ajouter de fichiers.",
      folderKind: "Dossier", fileKind: "Fichier", noAccount: "Aucun compte n'est encore créé. Le propriétaire de ce serveur doit d'abord ouvrir la page d'administration sur l'ordinateur du serveur.",
      signedOut: "Vous êtes déconnecté.", signedOutHint: "Fermez cet onglet, ou reconnectez-vous.",
      upWaiting: "en attente", upSending: "{0} sur {1} · {2}/s · reste {3}", upDone: "terminé", upCancelled: "annulé",
      upSkipped: "ignoré (ancien fichier gardé)", upRefused: "refusé : vous ne pouvez pas envoyer dans ce dossier",
      upFailed: "échec : connexion perdue ou fichier refusé par le serveur", upTotal: "{0} sur {1} fichiers · {2} sur {3}",
      upTotalRunning: "{0} sur {1} fichiers · {2} sur {3} · {4}/s · reste {5}", cancel: "Annuler", cancelFile: "Annuler {0}",
      tooBig: "Ce fichier est trop grand pour être affiché ; téléchargez-le.", cannotShow: "Ce fichier ne peut pas être affiché ici.",
      authNeeded: "Le serveur demande de vous connecter.", failed: "Une erreur s'est produite : {0}", sec: "{0} s", min: "{0} min",
      noWriteHere: "Vous pouvez regarder et télécharger ici, mais pas envoyer de fichiers.",
      newFolder: "Nouveau dossier", folderName: "Nom du nouveau dossier", create: "Créer", trashOpen: "Fichiers supprimés",
      selection: "Éléments sélectionnés", picked1: "1 sélectionné", pickedN: "{0} sélectionnés", rename: "Renommer", renameTitle: "Renommer (F2)",
      renameLabel: "Nouveau nom de {0}", moveTo: "Déplacer vers…", copyTo: "Copier vers…", delete: "Supprimer",
      deleteTitle: "Mettre dans les fichiers supprimés (touche Suppr)", clearSelection: "Tout désélectionner", working: "En cours…",
      quoted: "« {0} »", itemsN: "{0} éléments", made: "Dossier « {0} » créé.", renamed: "« {0} » renommé en « {1} ».",
      movedTo: "{0} déplacé vers {1}.", copiedTo: "{0} copié vers {1}.", moveTitle: "Déplacer {0} vers…", copyTitle: "Copier {0} vers…",
      targetWhere: "Dossier : {0}", moveHere: "Déplacer ici", copyHere: "Copier ici", noSubfolder: "Aucun dossier à l'intérieur.",
      cannotAddHere: "Vous ne pouvez pas ajouter ces éléments ici.",
      deleted1: "« {0} » est dans les fichiers supprimés.", deletedN: "{0} éléments sont dans les fichiers supprimés.", undo: "Annuler",
      restored1: "« {0} » est de retour dans {1}.", restoredN: "{0} éléments sont de retour.",
      noMkdir: "Vous ne pouvez pas créer de dossier dans {0}.", noRename: "Vous ne pouvez pas renommer « {1} » dans {0}.",
      noMove: "Vous ne pouvez pas déplacer « {1} » vers {0}.", noCopy: "Vous ne pouvez pas copier « {1} » vers {0}.",
      noDelete: "Vous ne pouvez pas supprimer de fichiers dans {0}.", noDeleteFolder: "Vous ne pouvez pas supprimer le dossier « {1} » dans {0}.", noRestore: "Vous ne pouvez pas remettre « {1} » dans {0}.",
      gone: "« {0} » n'est plus là.", taken: "« {0} » existe déjà dans {1}.", noParent: "Le dossier {0} n'existe plus.",
      conflict: "« {0} » ne peut pas aller dans {1} : un dossier ne peut pas aller en lui-même.",
      badName: "« {0} » ne peut pas servir de nom : un nom n'est pas vide, ne contient pas « / » et n'est ni « . » ni « .. ».",
      noTrash: "« {0} » n'a pas été supprimé : son disque n'a pas de place pour les fichiers supprimés.",
      locked: "« {0} » est ouvert ailleurs (un programme ou un lecteur réseau l'a verrouillé) : réessayez une fois qu'il sera fermé.",
      lost: "La connexion au serveur a été perdue.", refusedWhy: "« {0} » n'a pas pu être modifié : {1}",
      trashEmpty: "Vider la corbeille", trashHint: "Les fichiers supprimés sont effacés définitivement après 30 jours, sauf si le propriétaire du serveur a choisi une autre durée.",
      trashNone: "Rien n'a été supprimé.", restore: "Restaurer", restoreName: "Restaurer {0}", trashFrom: "De {0} · supprimé le {1}",
      trashBy: "par {0}", trashFailed: "Impossible d'afficher les fichiers supprimés.",
      trashEmptyAsk: "Effacer définitivement tous les fichiers supprimés ? C'est irréversible.",
      trashEmptyNo: "Seul l'administrateur peut vider la corbeille.", trashEmptied: "La corbeille est vide.",
      admin: "Administration", browseLink: "Parcourir les fichiers", tabUsers: "Utilisateurs et dossiers", tabSettings: "Réglages", tabAddresses: "Adresses",
      users: "Utilisateurs", addUser: "Ajouter un utilisateur", noUsers: "Aucun utilisateur.", guestTag: "invité", adminTag: "administrateur", noNameTag: "sans identifiant",
      displayName: "Nom affiché", userName: "Identifiant (pour se connecter)", password: "Mot de passe", passwordKeep: "Laisser vide pour garder l'actuel",
      passwordNew: "Choisissez un mot de passe", guestCheck: "Compte invité", guestExplain: "Toute personne qui ne se connecte pas voit les dossiers de ce compte, sans mot de passe.",
      adminCheck: "Administrateur (peut ouvrir cette page)", apply: "Appliquer", deleteUser: "Supprimer cet utilisateur", confirmDelete: "Supprimer {0} ?",
      userNameRequired: "Un identifiant est obligatoire (seul le compte invité n'en a pas).", passwordRequired: "Un mot de passe est obligatoire : un compte sans mot de passe ne peut pas se connecter.", newUser: "Nouvel utilisateur",
      shares: "Dossiers partagés", noShares: "Aucun dossier partagé : cet utilisateur ne voit rien.", addShare: "Partager un dossier",
      shareAs: "Affiché sous le nom", folderOnComputer: "Dossier de cet ordinateur", choose: "Choisir…", removeShare: "Ne plus partager",
      rightsLabel: "Ce que cet utilisateur peut y faire", rRead: "Voir et télécharger", rAdd: "Aussi ajouter des fichiers",
      rAddHint: "Envoyer de nouveaux fichiers ; rien de ce qui s'y trouve ne change.", rChange: "Aussi modifier et supprimer",
      rChangeHint: "Remplacer, renommer, déplacer et supprimer des fichiers ; créer et supprimer des dossiers.",
      rAdvanced: "Avancé : chaque droit", rCustom: "Modifier les droits", inherit: "Mêmes droits que le dossier au-dessus",
      followLinks: "Suivre les liens hors de ce dossier",
      followLinksExplain: "Désactivé : un raccourci (lien symbolique) du dossier ne fonctionne que s'il mène à un endroit du dossier ; activé : les raccourcis mènent n'importe où sur cet ordinateur, comme pour vous.",
      withoutTrash: "Supprimer sans corbeille là où le disque n'en a pas",
      withoutTrashExplain: "Les fichiers supprimés vont d'habitude dans la corbeille du disque et peuvent être restaurés. Là où aucune corbeille ne peut être créée sur le disque (disque en lecture seule ou étranger), la suppression est refusée ; avec cette option, les fichiers y sont supprimés définitivement.",
      shareSave: "Partager", pickTitle: "Choisir un dossier", pickThis: "Partager ce dossier", pickUp: "Remonter d'un niveau", pickEmpty: "Aucun dossier à l'intérieur.",
      treeTitle: "Ce que voit {0}", treeHint: "Chaque dossier de cet utilisateur avec ce qu'il peut vraiment y faire.",
      canSee: "voir et télécharger", canAdd: "ajouter", canChange: "modifier et supprimer", canReplace: "remplacer",
      canAppend: "compléter", canDeleteFiles: "supprimer des fichiers", canMkdir: "créer des dossiers", canRmdir: "supprimer des dossiers", cannotSee: "pas d'accès", expand: "Afficher le contenu de {0}",
      port: "Port", adminLocal: "Administration seulement depuis cet ordinateur", adminAuth: "L'administration demande un mot de passe",
      adminRemoteHint: "Depuis un autre ordinateur, l'administration demande toujours le nom et le mot de passe d'un administrateur (ou le mot de passe d'administration) et ne fonctionne qu'à l'adresse https://.",
      adminRemoteWarn: "Pour permettre l'administration depuis d'autres ordinateurs, cochez aussi « L'administration demande un mot de passe » : le serveur refuse une administration ouverte au réseau sans mot de passe.",
      adminPassword: "Mot de passe d'administration", adminPasswordHint: "Utilisé quand l'administration demande un mot de passe sans compte administrateur. Appliquer les réglages le remplace par le contenu de cette case : vide signifie aucun mot de passe de ce type.",
      applySettings: "Appliquer les réglages", gateway: "Passerelle Internet (box)", gwNone: "Aucune passerelle capable de rediriger un port.",
      gwFound: "Une passerelle est présente.", gwForwarded: "Le port {0} est redirigé : vos proches peuvent vous joindre depuis Internet.",
      gwNotForwarded: "Le port {0} n'est pas encore redirigé.", forwardNow: "Rediriger mon port maintenant", forwardOk: "Le port est redirigé.",
      forwardFail: "La passerelle a refusé de rediriger le port.", online: "Connecté à Internet", offline: "Aucune route vers Internet",
      https: "Connexion sécurisée (HTTPS)", fingerprint: "Empreinte du certificat (SHA-256)", redirectHttps: "Envoyer les visiteurs vers l'adresse sécurisée",
      addressesTitle: "Adresses à donner", addressesHint: "Donnez l'une de ces adresses à vos proches, avec leur identifiant et leur mot de passe.",
      copy: "Copier", copied: "Copié", noAddress: "Aucune adresse trouvée.",
      unsaved1: "1 modification non enregistrée", unsavedN: "{0} modifications non enregistrées", save: "Enregistrer", discard: "Annuler les modifications", saved: "Enregistré. Les modifications sont en place.",
      discarded: "Modifications annulées.", discardFailed: "le serveur n'a pas abandonné les modifications", applied: "Fait.", settingsApplied: "Réglages appliqués ; Enregistrer les écrit dans le fichier de configuration.",
      setupTitle: "Bienvenue ! Configurons votre serveur", setupStep1: "1. Créer un compte", setupStep2: "2. Partager un dossier", setupStep3: "3. Donner l'adresse",
      setupIntro: "Créez un compte pour une personne qui utilisera vos fichiers, par exemple « Mamie ».",
      setupNext: "Suivant", setupShareIntro: "Choisissez un dossier de cet ordinateur que {0} pourra ouvrir.", setupDone: "C'est prêt !",
      setupDoneText: "{0} peut maintenant ouvrir l'une de ces adresses et se connecter avec l'identifiant « {1} ».", setupFinish: "Terminer",
      setupSkip: "Passer la configuration guidée", needPicker: "Choisissez d'abord un dossier.", loadFailed: "Chargement impossible : {0}",
      signInAdmin: "Rechargez la page et connectez-vous avec l'identifiant et le mot de passe d'un administrateur."
    }
  };

  var lang = "en";
  (navigator.languages || [navigator.language || "en"]).some(function (l) {
    var code = String(l).slice(0, 2).toLowerCase();
    if (TEXTS[code]) { lang = code; return true; }
    return false;
  });
  document.documentElement.lang = lang;

  function t(key) {
    var text = TEXTS[lang][key] || TEXTS.en[key] || key;
    for (var i = 1; i < arguments.length; i++) {
      text = text.split("{" + (i - 1) + "}").join(String(arguments[i]));
    }
    return text;
  }

  // A text with a number in it, in the plural form the language gives that number:
  // tn("files", 3, 3) reads "files_one" or "files_other" (French says "1 fichier", "0 fichier").
  var pluralRules = new Intl.PluralRules(lang);
  function tn(key, n) {
    var form = key + "_" + pluralRules.select(Number(n));
    var args = Array.prototype.slice.call(arguments, 1);
    return t.apply(null, [TEXTS[lang][form] || TEXTS.en[form] ? form : key + "_other"].concat(args));
  }

  // Static texts of the page: data-t (text), data-t-ph (placeholder), data-t-title, data-t-label.
  function translate(root) {
    (root || document).querySelectorAll("[data-t],[data-t-ph],[data-t-title],[data-t-label]").forEach(function (el) {
      if (el.dataset.t) { el.textContent = t(el.dataset.t); }
      if (el.dataset.tPh) { el.placeholder = t(el.dataset.tPh); }
      if (el.dataset.tTitle) { el.title = t(el.dataset.tTitle); }
      if (el.dataset.tLabel) { el.setAttribute("aria-label", t(el.dataset.tLabel)); }
    });
  }

  function $(id) { return document.getElementById(id); }

  // el("button", {className: "x", onclick: f}, "text", child, ...): text is always text.
  function el(tag, props) {
    var node = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (k) {
        if (k.slice(0, 2) === "on") { node.addEventListener(k.slice(2), props[k]); }
        else if (k === "attrs") { Object.keys(props.attrs).forEach(function (a) { node.setAttribute(a, props.attrs[a]); }); }
        else { node[k] = props[k]; }
      });
    }
    for (var i = 2; i < arguments.length; i++) {
      var c = arguments[i];
      if (c === null || c === undefined || c === false) { continue; }
      node.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
    }
    return node;
  }

  function message(kind, text) {
    var box = $("message");
    box.className = "message" + (kind ? " " + kind : "");
    box.textContent = text || "";
  }

  var UNITS = ["B", "KB", "MB", "GB", "TB"];
  var numberFormat = new Intl.NumberFormat(lang, { maximumFractionDigits: 1 });
  function size(bytes) {
    var n = Number(bytes), u = 0;
    while (n >= 1000 && u < UNITS.length - 1) { n /= 1024; u++; }
    return (u === 0 ? String(n) : numberFormat.format(n)) + " " + (lang === "fr" ? UNITS[u].replace("B", "o") : UNITS[u]);
  }
  var dateFormat = new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" });
  function date(seconds) {
    return seconds > 0 ? dateFormat.format(new Date(seconds * 1000)) : "";
  }
  function duration(seconds) {
    if (!isFinite(seconds)) { return "…"; }
    return seconds < 90 ? t("sec", Math.max(1, Math.round(seconds))) : t("min", Math.round(seconds / 60));
  }

  // Texts of a page's own script (mx-errors.js, ...): {en: {...}, fr: {...}}, merged into the
  // catalogue before the script uses them.
  function addTexts(more) {
    Object.keys(more).forEach(function (code) {
      if (TEXTS[code]) { Object.keys(more[code]).forEach(function (k) { TEXTS[code][k] = more[code][k]; }); }
    });
  }

  // One sentence saying what went wrong with a request (a SoapError of mx-soap.js, or another
  // error): the kinds have their own texts in mx-errors.js when the page loads it.
  function errorText(error) {
    var kind = error && error.kind;
    if (kind === "auth") { return t("authNeeded"); }
    if (kind === "noaccount") { return t("noAccount"); }
    if (kind === "throttled") { return tn("err_throttled", error.retryAfter); }
    if (kind && TEXTS.en["err_" + kind]) { return t("err_" + kind, error.status); }
    return t("failed", error && error.message ? error.message : String(error));
  }

  return { t: t, tn: tn, lang: lang, translate: translate, $: $, el: el, message: message, size: size, date: date,
    duration: duration, errorText: errorText, addTexts: addTexts };
})();
