// The administration page: a guided first setup (#setup), the users with their shared folders
// and the rights there (every folder of a user's tree with what the user can really do), the
// listener's settings, the gateway, and the addresses to give out.
//
// User and folder edits go to this browser session's working copy on the server and take
// effect only with Save (ns:SaveSettings); the count of unsaved edits is kept for the tab
// (sessionStorage), so it survives a reload, and the page keeps the session alive while open.
"use strict";

(function () {
  var t = MX.t, $ = MX.$, el = MX.el, S = MarloxSoap;
  var users = [];
  var current = null;        // the user shown in the editor
  var shown = 0;             // counts the users shown: a late answer for an earlier one is dropped
  var settings = null;

  MX.translate();

  // The rights by index, as the server's table names them: the page's
  // <meta name="marlox-rights" content="file_exists,file_read,..."> (filled in by the server).
  // Everything else here names rights by name.
  var RIGHTS = (document.querySelector('meta[name="marlox-rights"]').getAttribute("content") || "").split(",");
  var RIGHT_TEXT = {
    en: { file_exists: "Sees that files exist", file_read: "Reads files", file_delete: "Deletes files",
      file_append: "Appends to files", file_write: "Writes (uploads) files", file_show: "Shows files",
      directory_create: "Creates folders", directory_delete: "Deletes folders", directory_list: "Lists folders",
      directory_access: "Opens folders", file_create: "Creates files" },
    fr: { file_exists: "Voit que les fichiers existent", file_read: "Lit les fichiers",
      file_delete: "Supprime des fichiers", file_append: "Ajoute aux fichiers",
      file_write: "Écrit (envoie) des fichiers", file_show: "Affiche les fichiers",
      directory_create: "Crée des dossiers", directory_delete: "Supprime des dossiers",
      directory_list: "Liste les dossiers", directory_access: "Ouvre les dossiers", file_create: "Crée des fichiers" }
  };
  // A preset as the rights array by index: 1 for the rights it names.
  function allowing(names) { return RIGHTS.map(function (r) { return names.indexOf(r) >= 0 ? 1 : 0; }); }
  // The plain choices, each one adding to the one before: see and download; add files (new
  // names only); change and delete (replace, append, delete, make and delete folders).
  var SEE = ["file_exists", "file_read", "file_show", "directory_list", "directory_access"];
  var CHANGE = ["file_write", "file_append", "file_delete", "directory_create", "directory_delete"];
  var PRESETS = {
    read: allowing(SEE),
    add: allowing(SEE.concat(["file_create"])),
    change: allowing(SEE.concat(["file_create"], CHANGE))
  };
  var READ = RIGHTS.indexOf("directory_access");
  function has(rights, name) { return !!rights[RIGHTS.indexOf(name)]; }

  function fail(error) {
    // Out of reach: what was asked was not done; the banner says when the server is back.
    if (MXErrors.isUnreachable(error)) { MXErrors.lost(); MX.message("error", t("lost")); return; }
    MX.message("error", error && error.kind === "auth" ? t("signInAdmin") : MX.errorText(error));
  }
  function busy() { MX.message("busy", t("loading")); }
  function done(text) { MX.message("info", text || t("applied")); }

  // --- Unsaved edits -------------------------------------------------------------------------

  function unsaved() { return Number(sessionStorage.getItem("mx-unsaved")) || 0; }
  function setUnsaved(n) {
    sessionStorage.setItem("mx-unsaved", String(n));
    $("savebar").hidden = n === 0;
    $("unsaved").textContent = n === 1 ? t("unsaved1") : t("unsavedN", n);
  }
  function edited() { setUnsaved(unsaved() + 1); }

  function save() {
    busy();
    return S.call("SaveSettings", []).then(function () {
      setUnsaved(0);
      done(t("saved"));
    }, fail);
  }

  // The working copy belongs to the session: the server drops it, and the next operation
  // starts from the saved users.
  function discard() {
    busy();
    var xhr = new XMLHttpRequest();
    xhr.open("POST", "/?action=discard_changes", true);
    xhr.onloadend = function () {
      if (xhr.status !== 204) {
        fail(xhr.status === 401 ? { kind: "auth" } : new Error(t("discardFailed")));
        return;
      }
      setUnsaved(0);
      sessionStorage.setItem("mx-discarded", "1");
      window.location.reload();
    };
    xhr.send();
  }

  // --- Users ---------------------------------------------------------------------------------

  function readUsers(answer) {
    var list = S.child(answer, "return");
    return (list ? S.children(list, "users") : []).map(function (u) {
      return { id: S.intOf(u, "userid"), displayname: S.text(u, "displayname"), username: S.text(u, "username"),
        guest: S.intOf(u, "defaultuser") === 1 };
    });
  }

  function loadUsers() {
    return S.call("ListUsers", []).then(function (answer) {
      users = readUsers(answer).sort(function (a, b) {
        return (a.displayname || a.username).localeCompare(b.displayname || b.username, MX.lang);
      });
      renderUsers();
      return users;
    });
  }

  function renderUsers() {
    var list = $("user-list");
    list.textContent = "";
    if (!users.length) { list.appendChild(el("li", { className: "hint" }, t("noUsers"))); }
    users.forEach(function (u) {
      var b = el("button", { type: "button", onclick: function () { select(u.id); } },
        el("span", null, u.displayname || u.username || "—"),
        u.guest ? el("span", { className: "tag" }, t("guestTag")) :
          u.username ? el("span", { className: "tag" }, u.username) : el("span", { className: "tag no" }, t("noNameTag")));
      b.setAttribute("aria-current", current && current.id === u.id ? "true" : "false");
      b.dataset.userid = String(u.id);
      list.appendChild(el("li", null, b));
    });
  }

  function select(id) {
    current = users.filter(function (u) { return u.id === id; })[0] || null;
    shown += 1;
    renderUsers();
    $("user-pane").hidden = !current;
    if (!current) { return; }
    $("user-title").textContent = current.displayname || current.username;
    $("f-delete").hidden = false;
    $("tree-title").parentNode.hidden = false;
    $("share-form").hidden = false;
    $("f-displayname").value = current.displayname;
    $("f-username").value = current.username;
    $("f-password").value = "";
    $("f-password").placeholder = t("passwordKeep");
    MXPassword.clear("f-password");
    $("f-guest").checked = current.guest;
    $("f-login").hidden = current.guest;
    $("tree-title").textContent = t("treeTitle", current.displayname || current.username);
    $("f-admin").checked = false;
    var user = current;
    S.call("GetUserAdmin", [["userid", S.int(user.id)]]).then(function (answer) {
      user.admin = S.intOf(answer, "result") === 1;
      if (current === user) { $("f-admin").checked = user.admin; }
    }, function () { /* an older server: the box stays off */ });
    loadTree();
  }

  function modify(user, fields) {
    return S.call("ModifyUser", [["userid", S.int(user.id)], ["info", S.struct("ns:userinfo", [
      ["userid", S.int(user.id)], ["displayname", S.string(fields.displayname)],
      ["defaultuser", S.int(fields.guest ? 1 : 0)], ["username", S.string(fields.guest ? "" : fields.username)],
      ["haspassword", S.int(0)], ["password", S.string(fields.guest ? "" : fields.password)]])]]);
  }

  // A new account is never the guest: the service makes the first user of an empty directory
  // the guest, so the page turns that off at once.
  function addUser(fields) {
    return S.call("AddUser", []).then(function (answer) {
      var id = S.intOf(answer, "result");
      edited();
      return modify({ id: id }, fields).then(function () { edited(); return id; });
    });
  }

  function applyUser(ev) {
    ev.preventDefault();
    var fields = { displayname: $("f-displayname").value.trim(), username: $("f-username").value.trim(),
      password: $("f-password").value, guest: $("f-guest").checked };
    if (!fields.guest && !fields.username) {
      MX.message("error", t("userNameRequired"));
      $("f-username").focus();
      return;
    }
    // A new account, or the guest given a name, needs a password: without one nobody could sign
    // in with it (the server refuses it too).
    if (!fields.guest && !fields.password && (current.id === null || current.guest)) {
      MX.message("error", t("passwordRequired"));
      $("f-password").focus();
      return;
    }
    busy();
    var id = current.id, admin = $("f-admin").checked && !fields.guest;
    var made = id === null ? addUser(fields).then(function (newId) { id = newId; current.id = newId; })
      : modify(current, fields).then(edited);
    made.then(function () {
      if (admin === !!current.admin) { return null; }
      return S.call("SetUserAdmin", [["userid", S.int(id)], ["admin", S.int(admin ? 1 : 0)]]).then(edited);
    }).then(function () {
      return loadUsers();
    }).then(function () { select(id); done(); }, fail);
  }

  function deleteUser() {
    if (!current || !window.confirm(t("confirmDelete", current.displayname || current.username))) { return; }
    busy();
    S.call("DeleteUser", [["userid", S.int(current.id)]]).then(function () {
      edited();
      current = null;
      shown += 1;
      $("user-pane").hidden = true;
      return loadUsers();
    }).then(function () { done(); }, fail);
  }

  // A blank form; the account is created when the form is applied with a user name.
  function newUser() {
    current = { id: null, displayname: "", username: "", guest: false };
    shown += 1;
    renderUsers();
    $("user-pane").hidden = false;
    $("user-title").textContent = t("newUser");
    $("f-displayname").value = "";
    $("f-username").value = "";
    $("f-password").value = "";
    $("f-password").placeholder = t("passwordNew");
    MXPassword.clear("f-password");
    $("f-guest").checked = false;
    $("f-login").hidden = false;
    $("f-admin").checked = false;
    $("f-delete").hidden = true;
    $("tree").textContent = "";
    $("tree-title").parentNode.hidden = true;
    $("share-form").hidden = true;
    MX.message("", "");
    $("f-displayname").focus();
  }

  // --- The user's tree with effective rights --------------------------------------------------

  function readComplete(answer) {
    return S.children(answer, "listing").map(function (e) {
      var items = S.child(e, "rights");
      var rights = items ? S.children(items, "item").map(function (i) { return i.textContent === "1"; }) : [];
      return { name: S.text(e, "name"), realpath: S.text(e, "realpath"), folder: S.intOf(e, "filetype") === 1,
        rights: rights, inherits: S.intOf(e, "inheritRights") === 1, pathMode: S.intOf(e, "inheritedRealPath"),
        followLinks: S.intOf(e, "followLinks") === 1, withoutTrash: S.intOf(e, "deleteWithoutTrash") === 1 };
    });
  }

  // The listing of path in the shown user's tree; null when another user is shown by the time
  // it comes (an answer or an error): it would fill that user's form, or ask for the new one's
  // tree with an id it does not have yet.
  function listTree(path) {
    var mine = shown;
    return S.call("GetCompleteFileListing", [["userid", S.int(current.id)], ["path", S.string(path)]]).then(function (answer) {
      return shown === mine ? readComplete(answer) : null;
    }, function (error) {
      if (shown === mine) { throw error; }
      return null;
    });
  }

  // What the user can do at a node, as the plain choices say it; a part of "change and
  // delete" is named right by right.
  var CHANGE_TAGS = { file_write: "canReplace", file_append: "canAppend", file_delete: "canDeleteFiles",
    directory_create: "canMkdir", directory_delete: "canRmdir" };
  function rightTags(rights) {
    var box = el("span", { className: "row" });
    function tag(key) { box.appendChild(el("span", { className: "tag ok" }, t(key))); }
    if (!rights[READ]) { box.appendChild(el("span", { className: "tag no" }, t("cannotSee"))); return box; }
    tag("canSee");
    if (has(rights, "file_create") || has(rights, "file_write")) { tag("canAdd"); }
    if (CHANGE.every(function (r) { return has(rights, r); })) { tag("canChange"); return box; }
    CHANGE.forEach(function (r) { if (has(rights, r)) { tag(CHANGE_TAGS[r]); } });
    return box;
  }

  function treeNode(path, entry, depth) {
    var mapped = entry.pathMode === 0 && entry.realpath !== "";
    var li = el("li");
    var kids = el("ul", { className: "tree" });
    var toggle = el("button", { type: "button", className: "plain" }, "▸");
    toggle.setAttribute("aria-label", t("expand", entry.name || "/"));
    toggle.setAttribute("aria-expanded", "false");
    toggle.addEventListener("click", function () {
      var open = toggle.getAttribute("aria-expanded") === "true";
      toggle.setAttribute("aria-expanded", open ? "false" : "true");
      toggle.textContent = open ? "▸" : "▾";
      kids.hidden = open;
      if (!open && !kids.dataset.loaded) { fill(kids, path, depth + 1); }
    });
    var line = el("div", { className: "node" }, toggle, el("strong", null, entry.name || "/"),
      mapped ? el("span", { className: "real" }, "→ " + entry.realpath) : null, rightTags(entry.rights));
    if (mapped && path !== "/") {
      line.appendChild(el("button", { type: "button", className: "secondary", onclick: function () { editShare(path, entry); } }, t("rCustom")));
      line.appendChild(el("button", { type: "button", className: "danger", onclick: function () { removeShare(path); } }, t("removeShare")));
    }
    li.appendChild(line);
    li.appendChild(kids);
    li.dataset.path = path;
    kids.hidden = true;
    li.open = function () { if (toggle.getAttribute("aria-expanded") === "false") { toggle.click(); } };
    return li;
  }

  function fill(ul, path, depth) {
    ul.dataset.loaded = "1";
    return listTree(path).then(function (list) {
      if (!list) { return; }
      ul.textContent = "";
      list.filter(function (e) { return e.folder && e.name; }).forEach(function (e) {
        var li = treeNode((path === "/" ? "" : path) + "/" + e.name, e, depth);
        ul.appendChild(li);
        // Shares are shown open one level deep, so their rights are visible at once.
        if (depth === 0 && e.pathMode === 0) { li.open(); }
      });
      if (!ul.firstChild && depth === 0) { ul.appendChild(el("li", { className: "hint" }, t("noShares"))); }
    }, fail);
  }

  function loadTree() {
    var tree = $("tree");
    tree.textContent = "";
    return listTree("").then(function (rootList) {
      if (!rootList) { return; }
      var root = rootList[0] || { name: "", realpath: "", rights: [], pathMode: 2 };
      root.name = "/";
      var li = treeNode("/", root, -1);
      tree.appendChild(li);
      li.open();
    }, fail);
  }

  function rightsValue(name) {
    var picked = document.querySelector('input[name="' + name + '-rights"]:checked').value;
    if (picked === "inherit") { return null; }
    if (picked === "custom") {
      return RIGHTS.map(function (r, i) { return $("right-" + i).checked ? 1 : 0; });
    }
    return PRESETS[picked];
  }

  function share(user, path, hostPath, rights, followLinks, withoutTrash) {
    var info = S.struct("ns:completefileinfo", [
      ["name", S.string("")], ["realpath", S.string("/" + hostPath)], ["filetype", S.int(1)],
      ["rights", S.intArray((rights || []).concat([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]).slice(0, 15))],
      ["inheritRights", S.int(rights ? 0 : 1)], ["inheritedRealPath", S.int(0)], ["followLinks", S.int(followLinks ? 1 : 0)],
      ["deleteWithoutTrash", S.int(withoutTrash ? 1 : 0)]]);
    return S.call("AddFileSystemModification", [["userid", S.int(user.id)], ["path", S.string(path)], ["fileinfo", info]]);
  }

  var editingPath = null;
  function editShare(path, entry) {
    editingPath = path;
    $("share-real").value = entry.realpath;
    $("share-name").value = path.slice(1);
    var preset = Object.keys(PRESETS).filter(function (k) {
      return PRESETS[k].every(function (v, i) { return !!v === !!entry.rights[i]; });
    })[0];
    var radio = document.querySelector('input[name="share-rights"][value="' + (entry.inherits ? "inherit" : preset || "custom") + '"]');
    radio.checked = true;
    RIGHTS.forEach(function (r, i) { $("right-" + i).checked = !!entry.rights[i]; });
    $("share-follow").checked = !!entry.followLinks;
    $("share-notrash").checked = !!entry.withoutTrash;
    $("rights-grid").hidden = !$("share-custom").checked;
    $("share-form").scrollIntoView({ block: "nearest" });
    $("share-name").focus();
  }

  function addShare(ev) {
    ev.preventDefault();
    var host = $("share-real").value;
    var name = $("share-name").value.trim().replace(/^\/+|\/+$/g, "");
    if (!host) { MX.message("error", t("needPicker")); $("share-choose").focus(); return; }
    if (!name) { $("share-name").focus(); return; }
    // The whole disk, a system folder or a whole home: a second, explicit yes first.
    MXSafeShare.confirmShare(host).then(function (yes) { if (yes) { addShareNow(host, name); } });
  }
  function addShareNow(host, name) {
    busy();
    var path = "/" + name;
    var before = editingPath && editingPath !== path ? S.call("RemoveSystemModification",
      [["userid", S.int(current.id)], ["path", S.string(editingPath)]]) : Promise.resolve();
    var follow = $("share-follow").checked;
    var withoutTrash = $("share-notrash").checked;
    before.then(function () { return share(current, path, host, rightsValue("share"), follow, withoutTrash); }).then(function () {
      edited();
      editingPath = null;
      $("share-real").value = "";
      $("share-name").value = "";
      $("share-follow").checked = false;
      $("share-notrash").checked = false;
      return loadTree();
    }).then(function () { done(); }, fail);
  }

  function removeShare(path) {
    busy();
    S.call("RemoveSystemModification", [["userid", S.int(current.id)], ["path", S.string(path)]]).then(function () {
      edited();
      return loadTree();
    }).then(function () { done(); }, fail);
  }

  // --- Folder picker over the host's folders ---------------------------------------------------

  var pickPath = "/", pickDone = null;
  function pick(start) {
    return new Promise(function (resolve) {
      pickDone = resolve;
      MXSafeShare.shortcuts(browseHost);
      $("picker").showModal();
      browseHost(start || MXSafeShare.start());
    });
  }
  function browseHost(path) {
    pickPath = path.replace(/\/+$/, "") || "/";
    $("pick-path").value = pickPath;
    var list = $("pick-list");
    list.textContent = "";
    // The service drops the first character: "//home" lists /home.
    S.call("GetSystemFileListing", [["path", S.string("/" + pickPath)]]).then(function (answer) {
      var folders = S.children(answer, "listing").filter(function (e) { return S.intOf(e, "filetype") === 1; })
        .map(function (e) { return S.text(e, "name"); }).filter(function (n) { return n !== "/"; });
      folders.sort(function (a, b) { return a.localeCompare(b, MX.lang); });
      folders.forEach(function (name) {
        var target = (pickPath === "/" ? "" : pickPath) + "/" + name;
        list.appendChild(el("li", null, el("button", { type: "button", onclick: function () { browseHost(target); } }, "📁 " + name)));
      });
      if (!folders.length) { list.appendChild(el("li", { className: "hint" }, t("pickEmpty"))); }
    }, fail);
  }
  function closePicker(value) {
    if ($("picker").open) { $("picker").close(); }
    if (pickDone) { var f = pickDone; pickDone = null; f(value); }
  }
  $("pick-up").addEventListener("click", function () { browseHost(pickPath.replace(/\/[^/]*$/, "") || "/"); });
  $("pick-this").addEventListener("click", function () { closePicker(pickPath); });
  $("pick-cancel").addEventListener("click", function () { closePicker(null); });
  $("picker").addEventListener("close", function () { closePicker(null); });
  $("pick-go").addEventListener("submit", function (ev) { ev.preventDefault(); browseHost($("pick-path").value.trim() || "/"); });

  function lastOf(path) { return path.split("/").filter(Boolean).pop() || ""; }

  $("share-choose").addEventListener("click", function () {
    pick($("share-real").value).then(function (path) {
      if (path) {
        $("share-real").value = path;
        if (!$("share-name").value) { $("share-name").value = lastOf(path); }
      }
    });
  });

  // --- Settings, gateway, HTTPS, addresses ------------------------------------------------------

  function loadSettings() {
    return S.call("GetServerSettings", []).then(function (answer) {
      settings = {};
      ["connectedToInternet", "isIGDPresent", "portRedirected", "adminPort", "adminRequireHttpAuth",
        "adminRequireLocalConnection"].forEach(function (k) { settings[k] = S.intOf(answer, k); });
      $("s-port").value = settings.adminPort;
      $("s-local").checked = settings.adminRequireLocalConnection !== 0;
      $("s-auth").checked = settings.adminRequireHttpAuth !== 0;
      showRemoteWarning();
      showGateway();
    });
  }

  function showGateway() {
    var p = $("gw-state");
    p.textContent = "";
    p.appendChild(el("span", null, (settings.connectedToInternet ? t("online") : t("offline")) + ". "));
    p.appendChild(el("span", null, !settings.isIGDPresent ? t("gwNone") :
      settings.portRedirected ? t("gwForwarded", settings.adminPort) : t("gwNotForwarded", settings.adminPort)));
    $("forward").hidden = !settings.isIGDPresent || !!settings.portRedirected;
  }

  // Administration from other computers without a password is refused by the server; the page
  // says so before the click.
  function openToAllWithoutPassword() { return !$("s-local").checked && !$("s-auth").checked; }
  function showRemoteWarning() { $("s-remote-warn").hidden = !openToAllWithoutPassword(); }

  function applySettings(ev) {
    ev.preventDefault();
    var port = Number($("s-port").value);
    if (!Number.isInteger(port) || port < 1 || port > 65535) { $("s-port").focus(); return; }
    if (openToAllWithoutPassword()) {
      showRemoteWarning();
      $("s-auth").focus();
      return;
    }
    busy();
    S.call("SetServerSettings", [["settings", S.struct("ns:serversettings", [
      ["adminPassword", S.string($("s-password").value)], ["connectedToInternet", S.int(0)], ["isIGDPresent", S.int(0)],
      ["portRedirected", S.int(0)], ["adminPort", S.int(port)],
      ["adminRequireHttpAuth", S.int($("s-auth").checked ? 1 : 0)],
      ["adminRequireLocalConnection", S.int($("s-local").checked ? 1 : 0)]])]]).then(function () {
      edited();
      $("s-password").value = "";
      done(t("settingsApplied"));
      if (port !== settings.adminPort) {
        window.location.href = window.location.protocol + "//" + window.location.hostname + ":" + port + "/?action=admin";
      }
    }, fail);
  }

  function forward() {
    busy();
    S.call("RedirectCurrentPort", []).then(function (answer) {
      var ok = S.intOf(answer, "result") === 0;
      MX.message(ok ? "info" : "error", ok ? t("forwardOk") : t("forwardFail"));
      return loadSettings();
    }, fail);
  }

  // Shown only when the server offers it: a server without HTTPS answers the call with a fault.
  function loadHttps() {
    // Asked only of a server whose description names the operation, so that an older server
    // is not sent a call it can only refuse.
    return fetch("/?action=wsdl", { credentials: "same-origin" }).then(function (r) { return r.text(); }).then(function (wsdl) {
      if (wsdl.indexOf('name="GetHttpsSettings"') < 0) { throw new Error("no HTTPS"); }
      return S.call("GetHttpsSettings", []);
    }).then(function (answer) {
      $("fingerprint").textContent = S.text(answer, "fingerprint");
      MXHttps.explain(S.text(answer, "fingerprint"));
      $("s-https-redirect").checked = S.intOf(answer, "redirectToHttps") !== 0;
      $("https").hidden = false;
    }, function () { $("https").hidden = true; });
  }
  $("s-https-redirect").addEventListener("change", function () {
    busy();
    S.call("SetHttpsSettings", [["redirectToHttps", S.int(this.checked ? 1 : 0)]]).then(function () {
      edited();
      done(t("settingsApplied"));
    }, fail);
  });

  function addressList(target) {
    return S.call("ListServerAddresses", []).then(function (answer) {
      var list = S.children(answer, "addresses").map(function (a) { return a.textContent; });
      target.textContent = "";
      if (!list.length) { target.appendChild(el("li", { className: "hint" }, t("noAddress"))); }
      list.forEach(function (address) {
        var button = el("button", { type: "button", className: "secondary" }, t("copy"));
        button.setAttribute("aria-label", t("copy") + " " + address);
        button.addEventListener("click", function () { copy(address, button); });
        target.appendChild(el("li", { className: "addr" }, el("code", null, address), button));
      });
      return list;
    });
  }

  function copy(text, button) {
    var finish = function () { button.textContent = t("copied"); setTimeout(function () { button.textContent = t("copy"); }, 1500); };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(finish, function () { fallbackCopy(text); finish(); });
    } else { fallbackCopy(text); finish(); }
  }
  function fallbackCopy(text) {
    var area = el("textarea", { value: text });
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    try { document.execCommand("copy"); } catch (e) { /* the address stays visible to copy by hand */ }
    area.remove();
  }

  // --- Tabs ------------------------------------------------------------------------------------

  function showTab(name) {
    ["users", "settings", "addresses"].forEach(function (n) {
      $("tab-" + n).setAttribute("aria-selected", n === name ? "true" : "false");
      $("panel-" + n).hidden = n !== name;
    });
    if (name === "settings" && !settings) { busy(); loadSettings().then(function () { MX.message("", ""); }, fail); loadHttps(); }
    if (name === "addresses") { addressList($("addresses")).catch(fail); }
  }
  ["users", "settings", "addresses"].forEach(function (n) {
    $("tab-" + n).addEventListener("click", function () { showTab(n); });
  });

  // --- Guided first setup ------------------------------------------------------------------------

  var setupUser = null;
  function setupStep(n) {
    $("setup").hidden = n === 0;
    $("panels").hidden = n !== 0;
    [1, 2, 3].forEach(function (i) {
      $("setup-" + i).hidden = i !== n;
      $("step-" + i).setAttribute("aria-current", i === n ? "step" : "false");
    });
    var first = n ? $("setup-" + n).querySelector("input,button") : null;
    if (first) { first.focus(); }
  }

  $("setup-name").addEventListener("input", function () {
    if (!$("setup-username").dataset.touched) {
      $("setup-username").value = this.value.trim().toLowerCase().normalize("NFD").replace(/[\u0300-\u036f]/g, "").replace(/[^a-z0-9._-]+/g, "");
    }
  });
  $("setup-username").addEventListener("input", function () { this.dataset.touched = "1"; });

  $("setup-1").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var fields = { displayname: $("setup-name").value.trim(), username: $("setup-username").value.trim(),
      password: $("setup-password").value, guest: false };
    if (!fields.username) { MX.message("error", t("userNameRequired")); return; }
    if (!fields.password) { MX.message("error", t("passwordRequired")); $("setup-password").focus(); return; }
    busy();
    addUser(fields).then(function (id) {
      setupUser = { id: id, displayname: fields.displayname, username: fields.username };
      MX.message("", "");
      $("setup-share-intro").textContent = t("setupShareIntro", fields.displayname || fields.username);
      setupStep(2);
    }, fail);
  });
  $("setup-choose").addEventListener("click", function () {
    pick($("setup-real").value).then(function (path) {
      if (path) {
        $("setup-real").value = path;
        if (!$("setup-share-name").value) { $("setup-share-name").value = lastOf(path); }
      }
    });
  });
  $("setup-2").addEventListener("submit", function (ev) {
    ev.preventDefault();
    var host = $("setup-real").value, name = $("setup-share-name").value.trim().replace(/^\/+|\/+$/g, "");
    if (!host) { MX.message("error", t("needPicker")); $("setup-choose").focus(); return; }
    if (!name) { $("setup-share-name").focus(); return; }
    MXSafeShare.confirmShare(host).then(function (yes) { if (yes) { setupShareNow(host, name); } });
  });
  function setupShareNow(host, name) {
    busy();
    share(setupUser, "/" + name, host, rightsValue("setup")).then(function () {
      edited();
      return save();
    }).then(function () {
      $("setup-done-text").textContent = t("setupDoneText", setupUser.displayname || setupUser.username, setupUser.username);
      setupStep(3);
      return addressList($("setup-addresses"));
    }).catch(fail);
  }
  function leaveSetup() {
    history.replaceState(null, "", "/?action=admin");
    setupStep(0);
    MX.message("", "");
    loadUsers().then(function () { if (setupUser) { select(setupUser.id); } }, fail);
  }
  $("setup-finish").addEventListener("click", leaveSetup);
  $("setup-skip").addEventListener("click", leaveSetup);

  // --- Start -------------------------------------------------------------------------------------

  var grid = $("rights-grid");
  RIGHTS.forEach(function (r, i) {
    var box = el("input", { type: "checkbox", id: "right-" + i });
    grid.appendChild(el("label", { className: "check" }, box, el("span", null, (RIGHT_TEXT[MX.lang] || RIGHT_TEXT.en)[r] || r)));
  });
  document.querySelectorAll('input[name="share-rights"]').forEach(function (radio) {
    radio.addEventListener("change", function () {
      grid.hidden = !$("share-custom").checked;
      var preset = PRESETS[radio.value];
      if (preset && radio.checked) { RIGHTS.forEach(function (r, i) { $("right-" + i).checked = !!preset[i]; }); }
    });
  });
  $("user-form").addEventListener("submit", applyUser);
  $("f-guest").addEventListener("change", function () { $("f-login").hidden = this.checked; });
  $("f-delete").addEventListener("click", deleteUser);
  $("add-user").addEventListener("click", newUser);
  $("share-form").addEventListener("submit", addShare);
  $("settings-form").addEventListener("submit", applySettings);
  $("s-local").addEventListener("change", showRemoteWarning);
  $("s-auth").addEventListener("change", showRemoteWarning);
  $("forward").addEventListener("click", forward);
  $("save").addEventListener("click", save);
  $("discard").addEventListener("click", discard);

  // Sessions end after 30 idle minutes: a light call every 5 minutes keeps this one.
  setInterval(function () { S.call("ListUsers", []).catch(function () {}); }, 5 * 60 * 1000);

  setUnsaved(unsaved());
  busy();
  loadUsers().then(function (list) {
    MX.message("", "");
    if (sessionStorage.getItem("mx-discarded")) {
      sessionStorage.removeItem("mx-discarded");
      done(t("discarded"));
    }
    if (window.location.hash === "#setup" || list.length === 0) {
      setupStep(1);
    } else if (list.length) {
      select(list[0].id);
    }
  }, fail);
})();
