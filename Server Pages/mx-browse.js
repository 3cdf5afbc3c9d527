// The browsing page: lists a folder of the signed-in user's files (ns:GetFolder: names, sizes,
// dates and the user's rights there), follows the folder in the address (#/Family/Photos/),
// shows pictures, video, audio, text and Markdown, downloads a selection or the folder as one
// ZIP through a plain form (so the browser's own download manager receives the stream), and
// uploads files with progress, cancel and a prompt before replacing. Items are selected
// (checkboxes, Shift-click, long-press, Ctrl+A) and made, renamed, moved (a folder picker, or
// dragged onto a folder row or a breadcrumb), copied and deleted with the WebDAV methods on
// their own addresses (MKCOL, MOVE, COPY, DELETE); a delete goes to the trash, and the
// "Deleted files" view and the Undo notice restore from it (?action=trash, trash_restore).
// Only the actions the folder's rights allow are offered.
"use strict";

(function () {
  var t = MX.t, $ = MX.$, el = MX.el;
  var folder = "/";          // the folder shown, without trailing slash ("/" for the root)
  var entries = [];          // [{name, folder, size, mtime}]
  var rights = { read: false, write: false, mkdir: false, del: false };
  var account = { username: "", displayname: "", guestExists: false };
  var sortKey = localStorage.getItem("mx-sort") || "name";
  var sortDir = Number(localStorage.getItem("mx-sort-dir")) || 1;
  var shown = [];            // entries after filter and sort, in row order
  var loadSeq = 0;
  // The page was opened without a folder (no "#/..."): a Home with a single folder opens it.
  var firstLoad = window.location.hash === "";
  var focusList = false;
  var focusName = null;       // the row to focus once drawn (a renamed item)

  MX.translate();

  // --- Paths ------------------------------------------------------------------------------

  function segments(path) { return path.split("/").filter(function (s) { return s !== ""; }); }
  function join(base, name) { return (base === "/" ? "" : base) + "/" + name; }
  function parentOf(path) { var s = segments(path); s.pop(); return "/" + s.join("/"); }
  function lastName(path) { var s = segments(path); return s.length ? s[s.length - 1] : ""; }
  function encodePath(path) { return "/" + segments(path).map(encodeURIComponent).join("/"); }
  function hashOf(path) { return "#" + (path === "/" ? "/" : encodePath(path) + "/"); }
  function fromHash() {
    var raw = window.location.hash.replace(/^#/, "");
    var parts = raw.split("/").filter(function (s) { return s !== ""; }).map(function (s) {
      try { return decodeURIComponent(s); } catch (e) { return s; }
    }).filter(function (s) { return s !== "." && s !== ".."; });
    return "/" + parts.join("/");
  }

  // --- Kinds of files ----------------------------------------------------------------------

  var KINDS = {
    image: /\.(jpe?g|png|gif|webp|avif|bmp|svg|ico)$/i,
    video: /\.(mp4|m4v|webm|ogv|mov|mkv)$/i,
    audio: /\.(mp3|m4a|aac|oga|ogg|opus|wav|flac)$/i,
    markdown: /\.(md|markdown)$/i,
    text: /\.(txt|text|log|csv|tsv|json|xml|ini|conf|cfg|ya?ml|toml|sh|py|js|css|c|h|cpp|hpp|java|rs|go|srt|vtt|nfo)$/i
  };
  function kindOf(entry) {
    if (entry.folder) { return "folder"; }
    for (var k in KINDS) { if (KINDS[k].test(entry.name)) { return k; } }
    return "file";
  }
  var ICONS = {
    folder: "M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z",
    image: "M4 4h16v16H4zM7 16l3-4 2 3 2-2 3 3M9 9a1 1 0 1 0 0-.1",
    video: "M4 6h11v12H4zM15 10l5-3v10l-5-3",
    audio: "M9 18V6l10-2v12M9 18a3 3 0 1 1-3-3 3 3 0 0 1 3 3zM19 16a3 3 0 1 1-3-3 3 3 0 0 1 3 3",
    text: "M6 3h9l4 4v14H6zM9 11h7M9 15h7M9 19h4",
    markdown: "M6 3h9l4 4v14H6zM9 11h7M9 15h7M9 19h4",
    file: "M6 3h9l4 4v14H6zM15 3v4h4"
  };
  function icon(kind) {
    var svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("class", "ico");
    svg.setAttribute("aria-hidden", "true");
    var p = document.createElementNS("http://www.w3.org/2000/svg", "path");
    p.setAttribute("d", ICONS[kind]);
    p.setAttribute("fill", kind === "folder" ? "#e8a93a" : "none");
    p.setAttribute("stroke", kind === "folder" ? "#b67b14" : "currentColor");
    p.setAttribute("stroke-width", "1.6");
    p.setAttribute("stroke-linejoin", "round");
    svg.appendChild(p);
    return svg;
  }

  // --- Loading -----------------------------------------------------------------------------

  function readFolder(answer) {
    var out = { found: false, entries: [], username: "", displayname: "", guestExists: false, read: false, write: false,
      mkdir: false, del: false };
    for (var n = answer.firstElementChild; n; n = n.nextElementSibling) {
      var name = n.localName, value = n.textContent;
      if (name === "entries") {
        var e = { name: "", folder: false, size: 0, mtime: 0 };
        for (var c = n.firstElementChild; c; c = c.nextElementSibling) {
          if (c.localName === "name") { e.name = c.textContent; }
          else if (c.localName === "filetype") { e.folder = c.textContent === "1"; }
          else if (c.localName === "size") { e.size = Number(c.textContent) || 0; }
          else if (c.localName === "mtime") { e.mtime = Number(c.textContent) || 0; }
        }
        if (e.name !== "") { out.entries.push(e); }
      } else if (name === "found") { out.found = value === "1"; }
      else if (name === "username") { out.username = value; }
      else if (name === "displayname") { out.displayname = value; }
      else if (name === "guestExists") { out.guestExists = value === "1"; }
      else if (name === "canRead") { out.read = value === "1"; }
      else if (name === "canWrite") { out.write = value === "1"; }
      else if (name === "canCreateFolder") { out.mkdir = value === "1"; }
      else if (name === "canDelete") { out.del = value === "1"; }
    }
    return out;
  }

  // The answer of a big folder is about 200 bytes per entry: it is read with one pattern over
  // the text, which is many times faster than building an XML document. Any answer the
  // pattern does not fully account for is read through the XML parser instead.
  var ENTITIES = { amp: "&", lt: "<", gt: ">", quot: "\"", apos: "'" };
  function unescapeXml(text) {
    return text.indexOf("&") < 0 ? text : text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, function (m, e) {
      if (e.charAt(0) !== "#") { return ENTITIES[e] || m; }
      return String.fromCodePoint(e.charAt(1) === "x" ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    });
  }
  function field(text, name) {
    var m = new RegExp("<" + name + "\\b[^>]*?(?:/>|>([^<]*)</" + name + ">)").exec(text);
    return m ? unescapeXml(m[1] || "") : "";
  }
  var ENTRY = /<entries\b[^>]*><name\b[^>]*>([^<]*)<\/name><filetype\b[^>]*>([01])<\/filetype><size\b[^>]*>(\d+)<\/size><mtime\b[^>]*>(-?\d+)<\/mtime><\/entries>/g;
  function readFolderText(text) {
    var out = { found: field(text, "found") === "1", entries: [], username: field(text, "username"),
      displayname: field(text, "displayname"), guestExists: field(text, "guestExists") === "1",
      read: field(text, "canRead") === "1", write: field(text, "canWrite") === "1",
      mkdir: field(text, "canCreateFolder") === "1", del: field(text, "canDelete") === "1" };
    var m;
    ENTRY.lastIndex = 0;
    while ((m = ENTRY.exec(text))) {
      out.entries.push({ name: unescapeXml(m[1]), folder: m[2] === "1", size: Number(m[3]), mtime: Number(m[4]) });
    }
    var count = text.split("<entries").length - 1;
    return count === out.entries.length && text.indexOf("<found") >= 0 ? out : null;
  }

  function getFolder(path) {
    var request = MarloxSoap.envelope("GetFolder", [["path", MarloxSoap.string(path)]]);
    return MarloxSoap.post(request).then(function (answer) {
      if (answer.status === 200) {
        var quick = readFolderText(answer.text);
        if (quick) { return quick; }
      }
      return readFolder(MarloxSoap.parseAnswer(answer.text, answer.status));
    });
  }

  function signInHere(path) { return "/?action=signin&path=" + encodeURIComponent(path); }

  function load(path) {
    var seq = ++loadSeq;
    MX.message("busy", t("loading"));
    return getFolder(path).then(function (got) {
      if (seq !== loadSeq) { return; }
      if (path !== folder) { picked = {}; lastPicked = null; }
      folder = path;
      entries = got.entries;
      rights = { read: got.read, write: got.write, mkdir: got.mkdir, del: got.del };
      account = got;
      MX.message("", "");
      showAccount();
      render();
      if (!got.found) { MX.message("error", t("notFound")); }
      // Arriving at a Home that holds one folder and nothing else opens that folder; an
      // explicit Home ("#/": the brand, the crumbs, going back) shows it as it is.
      var arriving = firstLoad;
      firstLoad = false;
      if (arriving && path === "/" && got.found && entries.length === 1 && entries[0].folder) {
        window.location.replace(hashOf(join("/", entries[0].name)));
      }
    }, function (error) {
      if (seq !== loadSeq) { return; }
      // Out of reach: what is on screen stays, and the folder asked for opens once the server
      // answers again.
      if (MXErrors.isUnreachable(error)) {
        MX.message("", "");
        MXErrors.lost(function () { load(path); });
        return;
      }
      folder = path;
      entries = [];
      picked = {};
      rights = { read: false, write: false, mkdir: false, del: false };
      render();
      // Nothing was listed: the folder is not known to be empty.
      $("empty").hidden = true;
      if (error.kind === "refused") { MX.message("error", t("refusedFolder", where(path))); return; }
      MXErrors.say(error, signInHere(path));
    });
  }
  function showAccount() {
    var named = account.username !== "";
    $("who").textContent = named ? t("signedInAs", account.displayname || account.username) : t("guestVisitor");
    $("signout").hidden = !named;
    $("signin").hidden = named;
    $("signin").href = signInHere(folder);
  }

  // --- Rendering ---------------------------------------------------------------------------

  function compare(a, b) {
    if (a.folder !== b.folder) { return a.folder ? -1 : 1; }
    var d = 0;
    if (sortKey === "size") { d = a.size - b.size; }
    else if (sortKey === "date") { d = a.mtime - b.mtime; }
    // Equal sizes or dates keep the names in alphabetical order.
    if (d === 0) { return collator.compare(a.name, b.name) * (sortKey === "name" ? sortDir : 1); }
    return d * sortDir;
  }
  var collator = new Intl.Collator(MX.lang, { numeric: true, sensitivity: "base" });

  function render() {
    var name = lastName(folder);
    document.title = (name || t("home")) + " – Marlox";
    $("title").textContent = name || t("home");
    renderCrumbs();
    $("up").hidden = folder === "/";
    var here = {};
    entries.forEach(function (e) { here[e.name] = true; });
    Object.keys(picked).forEach(function (n) { if (!here[n]) { delete picked[n]; } });
    var query = $("filter").value.trim().toLowerCase();
    shown = entries.filter(function (e) { return !query || e.name.toLowerCase().indexOf(query) >= 0; });
    shown.sort(compare);
    document.querySelectorAll("#listing th[data-sort]").forEach(function (th) {
      th.setAttribute("aria-sort", th.dataset.sort !== sortKey ? "none" : sortDir > 0 ? "ascending" : "descending");
    });
    var body = $("entries");
    body.textContent = "";
    renderRows(body, ++renderSeq);
    var folders = entries.filter(function (e) { return e.folder; }).length;
    $("caption").textContent = t("caption", MX.tn("folders", folders, folders), MX.tn("files", entries.length - folders, entries.length - folders));
    $("empty").hidden = shown.length > 0;
    $("empty").textContent = entries.length === 0 ? t("emptyFolder") : t("noMatch", $("filter").value.trim());
    $("pick-all").disabled = shown.length === 0;
    $("upload-label").hidden = !rights.write;
    $("new-folder").hidden = !rights.mkdir;
    $("trash-open").hidden = account.username === "" && !rights.del;
    $("drop-hint").hidden = !rights.write;
    $("zip").hidden = !rights.read || entries.length === 0;
    if (window.MXGallery) { MXGallery.render(); }
    updateSelection();
    if (focusName !== null) {
      var named = rowNamed(focusName);
      focusName = null;
      if (named) { named.cells[1].firstChild.focus(); }
    } else if (focusList) {
      focusList = false;
      var first = body.querySelector("a");
      (first || $("filter")).focus();
    }
  }

  // Rows are cloned from one template per kind; clicks and ticks are handled once on the list.
  // A big folder shows its first rows at once and the rest in slices, so the page never
  // freezes on thousands of entries.
  var renderSeq = 0;
  var FIRST_ROWS = 200, SLICE = 800;
  var templates = {};
  function templateOf(kind) {
    if (!templates[kind]) {
      var box = el("input", { type: "checkbox", className: "pick-one" });
      var row = el("tr", null, el("td", { className: "pick" }, box),
        el("td", { className: "name" }, el("a", null, icon(kind), el("span"))),
        el("td", { className: "size" }), el("td", { className: "date" }));
      templates[kind] = row;
    }
    return templates[kind];
  }

  function rowOf(e, index) {
    var path = join(folder, e.name);
    var kind = kindOf(e);
    var row = templateOf(kind).cloneNode(true);
    if (picked[e.name]) { row.className = "selected"; row.cells[0].firstChild.checked = true; }
    var cells = row.cells;
    var link = cells[1].firstChild;
    link.href = e.folder ? hashOf(path) : encodePath(path);
    link.lastChild.textContent = e.name;
    if (kind === "file") { link.setAttribute("download", e.name); }
    cells[0].firstChild.setAttribute("aria-label", e.name);
    if (!e.folder) { cells[2].textContent = MX.size(e.size); }
    cells[3].textContent = MX.date(e.mtime);
    row.dataset.kind = e.folder ? "folder" : "file";
    row.dataset.path = path;
    row.dataset.name = e.name;
    row.dataset.index = String(index);
    row.draggable = true;
    return row;
  }

  function renderRows(body, seq) {
    var from = body.rows.length;
    if (seq !== renderSeq || from >= shown.length) { return; }
    var to = Math.min(shown.length, from === 0 ? FIRST_ROWS : from + SLICE);
    var rows = document.createDocumentFragment();
    for (var i = from; i < to; i++) { rows.appendChild(rowOf(shown[i], i)); }
    body.appendChild(rows);
    if (to < shown.length) { setTimeout(function () { renderRows(body, seq); }, 0); }
  }

  function renderCrumbs() {
    var list = el("ol");
    var parts = segments(folder);
    var path = "/";
    list.appendChild(el("li", null, el("a", { href: "#/" }, t("home"))));
    parts.forEach(function (p) {
      path = join(path, p);
      list.appendChild(el("li", null, el("a", { href: hashOf(path) }, p)));
    });
    var last = list.lastChild.firstChild;
    last.setAttribute("aria-current", "page");
    $("crumbs").textContent = "";
    $("crumbs").appendChild(list);
  }

  // --- Selection -----------------------------------------------------------------------------

  var picked = {};           // the selected names of this folder (rows may not be drawn yet)
  var lastPicked = null;     // the name last picked: Shift picks the rows from there

  function selectedEntries() { return shown.filter(function (e) { return picked[e.name]; }); }
  function selectedNames() { return selectedEntries().map(function (e) { return e.name; }); }

  function setPicked(name, on) {
    if (on) { picked[name] = true; } else { delete picked[name]; }
    var row = rowNamed(name);
    if (row) {
      row.classList.toggle("selected", on);
      row.cells[0].firstChild.checked = on;
    }
  }
  function rowNamed(name) {
    var rows = $("entries").rows;
    for (var i = 0; i < rows.length; i++) { if (rows[i].dataset.name === name) { return rows[i]; } }
    return null;
  }
  function pickRange(name, on) {
    var from = shown.findIndex(function (e) { return e.name === lastPicked; });
    var to = shown.findIndex(function (e) { return e.name === name; });
    if (from < 0 || to < 0) { setPicked(name, on); return; }
    for (var i = Math.min(from, to); i <= Math.max(from, to); i++) { setPicked(shown[i].name, on); }
  }
  function pickAll(on) {
    shown.forEach(function (e) { setPicked(e.name, on); });
    if (!on) { picked = {}; }
    updateSelection();
  }

  function updateSelection() {
    var chosen = selectedEntries();
    var n = chosen.length;
    $("zip").textContent = n > 0 ? t("zipSome", n) : t("zipAll");
    $("pick-all").checked = n > 0 && n === shown.length;
    $("pick-all").indeterminate = n > 0 && n < shown.length;
    $("actions").hidden = n === 0;
    $("picked-count").textContent = n === 1 ? t("picked1") : t("pickedN", n);
    $("act-rename").hidden = n !== 1 || !mayRename(chosen[0]);
    $("act-move").hidden = !rights.del;
    $("act-copy").hidden = !rights.read;
    $("act-delete").hidden = !rights.del;
  }

  // Renaming needs the delete right at the old name and the create right for its kind.
  function mayRename(e) { return rights.del && (e.folder ? rights.mkdir : rights.write); }


  // --- Changes: new folder, rename, move, copy, delete ---------------------------------------

  // The address of an item: a folder's ends with "/", as MKCOL and the folder methods want it.
  function itemUrl(path, isFolder) { return encodePath(path) + (isFolder ? "/" : ""); }
  function where(path) { return lastName(path) || t("home"); }

  // One request; resolves with {status, text}. A connection that failed resolves with status 0.
  function request(method, url, headers) {
    return fetch(url, { method: method, credentials: "same-origin", cache: "no-store", headers: headers || {} })
      .then(function (r) { return r.text().then(function (text) { return { status: r.status, text: text.trim() }; }); },
        function () {
          // No answer: the page waits for the server and shows the folder again when it is back.
          var here = folder;
          MXErrors.lost(function () { load(here); });
          return { status: 0, text: "" };
        });
  }
  function ok(status) { return status >= 200 && status < 300; }

  // The sentence for a refused change. what: "mkdir", "rename", "move", "copy", "delete",
  // "restore"; name: the item; place: the folder it concerns; isFolder: the item is a folder.
  function refusal(what, answer, name, place, isFolder) {
    var s = answer.status;
    if ((s === 401 || s === 403) && what === "delete" && isFolder) { return t("noDeleteFolder", where(place), name); }
    if (s === 401 || s === 403) {
      return t({ mkdir: "noMkdir", rename: "noRename", move: "noMove", copy: "noCopy", "delete": "noDelete",
        restore: "noRestore" }[what], where(place), name);
    }
    if (s === 404) { return t("gone", name); }
    if (s === 405 || s === 412) { return t("taken", name, where(place)); }
    if (s === 409) { return what === "mkdir" ? t("noParent", where(place)) : t("conflict", name, where(place)); }
    if (s === 400) { return t("badName", name); }
    if (s === 423) { return t("locked", name); }
    if (s === 507) { return t("noTrash", name); }
    if (s === 0) { return t("lost"); }
    return t("refusedWhy", name, answer.text || String(s));
  }

  function validName(name) { return name !== "" && name !== "." && name !== ".." && !/[\/\u0000]/.test(name); }

  function newFolder() {
    askName(t("newFolder"), t("folderName"), "", t("create")).then(function (name) {
      if (name === null) { return; }
      if (!validName(name)) { MX.message("error", t("badName", name)); return; }
      var path = join(folder, name);
      MX.message("busy", t("working"));
      request("MKCOL", itemUrl(path, true)).then(function (answer) {
        if (!ok(answer.status)) { MX.message("error", refusal("mkdir", answer, name, folder)); return; }
        picked = {};
        picked[name] = true;
        lastPicked = name;
        load(folder).then(function () { MX.message("info", t("made", name)); });
      });
    });
  }

  function askName(title, label, value, action) {
    return new Promise(function (resolve) {
      var dialog = $("name-dialog");
      $("name-title").textContent = title;
      $("name-form").querySelector(".field span").textContent = label;
      $("name-ok").textContent = action;
      $("name-input").value = value;
      function done(answer) {
        dialog.onclose = null;
        $("name-cancel").onclick = null;
        $("name-form").onsubmit = null;
        if (dialog.open) { dialog.close(); }
        resolve(answer);
      }
      $("name-form").onsubmit = function (ev) { ev.preventDefault(); done($("name-input").value.trim()); };
      $("name-cancel").onclick = function () { done(null); };
      dialog.onclose = function () { done(null); };
      dialog.showModal();
      $("name-input").focus();
    });
  }

  // Rename in place: the name becomes a text box; Enter or leaving it renames, Escape keeps.
  function startRename(e) {
    if (!e || !mayRename(e)) { return; }
    var row = rowNamed(e.name);
    if (!row) { return; }
    var cell = row.cells[1];
    var link = cell.firstChild;
    var input = el("input", { type: "text", className: "rename", value: e.name });
    input.setAttribute("aria-label", t("renameLabel", e.name));
    link.hidden = true;
    cell.appendChild(input);
    input.focus();
    var dot = e.folder ? -1 : e.name.lastIndexOf(".");
    input.setSelectionRange(0, dot > 0 ? dot : e.name.length);
    var finished = false;
    function end(apply) {
      if (finished) { return; }
      finished = true;
      var name = input.value.trim();
      input.remove();
      link.hidden = false;
      if (!apply || name === e.name) { link.focus(); return; }
      if (!validName(name)) { MX.message("error", t("badName", name)); link.focus(); return; }
      MX.message("busy", t("working"));
      transfer("MOVE", e, folder, name).then(function (answer) {
        if (!ok(answer.status)) { MX.message("error", refusal("rename", answer, e.name, folder)); return; }
        picked = {};
        picked[name] = true;
        lastPicked = name;
        focusName = name;
        load(folder).then(function () { MX.message("info", t("renamed", e.name, name)); });
      });
    }
    input.addEventListener("keydown", function (ev) {
      ev.stopPropagation();
      if (ev.key === "Enter") { ev.preventDefault(); end(true); }
      if (ev.key === "Escape") { ev.preventDefault(); end(false); }
    });
    input.addEventListener("blur", function () { end(true); });
    input.addEventListener("click", function (ev) { ev.stopPropagation(); });
  }

  // MOVE or COPY of one entry of this folder into target (a folder path) under name.
  function transfer(method, e, target, name) {
    var headers = { Destination: itemUrl(join(target, name || e.name), e.folder), Overwrite: "F" };
    if (e.folder && method === "COPY") { headers.Depth = "infinity"; }
    return request(method, itemUrl(join(folder, e.name), e.folder), headers);
  }

  // Moves or copies the entries one after the other; the first refusal is reported, the
  // others still go.
  function transferAll(method, list, target) {
    var what = method === "MOVE" ? "move" : "copy";
    if (method === "MOVE") {
      // A folder never goes into itself or its own place.
      list = list.filter(function (e) {
        var path = join(folder, e.name);
        return target !== folder && target !== path && target.indexOf(path + "/") !== 0;
      });
      if (!list.length) { return Promise.resolve(); }
    }
    MX.message("busy", t("working"));
    var failures = [], done = [];
    return list.reduce(function (chain, e) {
      return chain.then(function () {
        return transfer(method, e, target).then(function (answer) {
          if (ok(answer.status)) { done.push(e.name); } else { failures.push(refusal(what, answer, e.name, target)); }
        });
      });
    }, Promise.resolve()).then(function () {
      picked = {};
      return load(folder).then(function () {
        if (failures.length) { MX.message("error", failures.join(" ")); }
        else { MX.message("info", t(what === "move" ? "movedTo" : "copiedTo", done.length === 1 ? t("quoted", done[0]) : t("itemsN", done.length), where(target))); }
      });
    });
  }

  // The folder picker of Move to… and Copy to…: the user's own tree, from this folder.
  var targetPath = "/", targetDone = null, targetList = [], targetMethod = "MOVE";
  function chooseTarget(method, list) {
    targetMethod = method;
    targetList = list;
    $("target-title").textContent = t(method === "MOVE" ? "moveTitle" : "copyTitle", list.length === 1 ? t("quoted", list[0].name) : t("itemsN", list.length));
    return new Promise(function (resolve) {
      targetDone = resolve;
      $("target").showModal();
      showTarget(folder);
    });
  }
  var targetSeq = 0;
  function showTarget(path) {
    var seq = ++targetSeq;
    targetPath = path;
    $("target-where").textContent = t("targetWhere", path === "/" ? t("home") : path.slice(1).split("/").join(" › "));
    $("target-up").hidden = path === "/";
    $("target-ok").textContent = t(targetMethod === "MOVE" ? "moveHere" : "copyHere");
    $("target-ok").disabled = true;
    var ul = $("target-list");
    ul.textContent = "";
    getFolder(path).then(function (got) {
      if (seq !== targetSeq) { return; }
      var blocked = targetList.some(function (e) {
        var p = join(folder, e.name);
        return path === p || path.indexOf(p + "/") === 0;
      });
      var files = targetList.some(function (e) { return !e.folder; });
      var folders = targetList.some(function (e) { return e.folder; });
      var allowed = got.found && (!files || got.write) && (!folders || got.mkdir);
      // In its own folder an item would only meet its own name; a folder never goes into itself.
      $("target-ok").disabled = !allowed || path === folder || blocked;
      var subs = got.entries.filter(function (e) { return e.folder; });
      subs.sort(function (a, b) { return collator.compare(a.name, b.name); });
      subs.forEach(function (e) {
        var to = join(path, e.name);
        ul.appendChild(el("li", null, el("button", { type: "button", onclick: function () { showTarget(to); } }, icon("folder"), el("span", null, e.name))));
      });
      if (!subs.length) { ul.appendChild(el("li", { className: "hint" }, t("noSubfolder"))); }
      if (got.found && !allowed) { ul.appendChild(el("li", { className: "hint" }, t("cannotAddHere"))); }
    }, function () {
      if (seq === targetSeq) { ul.appendChild(el("li", { className: "hint" }, t("lost"))); }
    });
  }
  function closeTarget(value) {
    if ($("target").open) { $("target").close(); }
    if (targetDone) { var f = targetDone; targetDone = null; f(value); }
  }
  $("target-up").addEventListener("click", function () { showTarget(parentOf(targetPath)); });
  $("target-ok").addEventListener("click", function () { closeTarget(targetPath); });
  $("target-cancel").addEventListener("click", function () { closeTarget(null); });
  $("target").addEventListener("close", function () { closeTarget(null); });

  function moveOrCopy(method) {
    var list = selectedEntries();
    if (!list.length) { return; }
    chooseTarget(method, list).then(function (target) {
      if (target !== null) { transferAll(method, list, target); }
    });
  }

  // Delete: every selected item goes to the trash; the notice offers Undo for 10 seconds.
  function deleteSelected() {
    var list = selectedEntries();
    if (!list.length || !rights.del) { return; }
    MX.message("busy", t("working"));
    var gone = [], failures = [];
    var from = folder;
    list.reduce(function (chain, e) {
      return chain.then(function () {
        return request("DELETE", itemUrl(join(from, e.name), e.folder)).then(function (answer) {
          if (ok(answer.status)) { gone.push(join(from, e.name)); } else { failures.push(refusal("delete", answer, e.name, from, e.folder)); }
        });
      });
    }, Promise.resolve()).then(function () {
      picked = {};
      return load(folder);
    }).then(function () {
      if (failures.length) { MX.message("error", failures.join(" ")); }
      if (gone.length) {
        notify(gone.length === 1 ? t("deleted1", lastName(gone[0])) : t("deletedN", gone.length), function () { undo(gone); });
      }
    });
  }

  // The trash's items of the paths just deleted (the latest of each path) are restored.
  function undo(paths) {
    MX.message("busy", t("working"));
    return readTrash().then(function (trash) {
      var items = trash.items;
      var ids = paths.map(function (p) {
        var mine = items.filter(function (i) { return trimSlash(i.path) === p; });
        mine.sort(function (a, b) { return b.deleted - a.deleted; });
        return mine.length ? mine[0] : null;
      }).filter(Boolean);
      return restoreAll(ids);
    }, function () { MX.message("error", t("lost")); });
  }
  function trimSlash(path) { return path.length > 1 ? path.replace(/\/+$/, "") : path; }

  function restoreAll(items) {
    var failures = [], back = [];
    return items.reduce(function (chain, item) {
      return chain.then(function () {
        return request("POST", "/?action=trash_restore&id=" + encodeURIComponent(item.id)).then(function (answer) {
          if (!ok(answer.status)) { failures.push(refusal("restore", answer, item.name, parentOf(item.path))); return; }
          var path = item.path;
          try { path = JSON.parse(answer.text).path || path; } catch (e) { /* the old place */ }
          back.push(trimSlash(path));
        });
      });
    }, Promise.resolve()).then(function () {
      return load(folder);
    }).then(function () {
      if (failures.length) { MX.message("error", failures.join(" ")); }
      else if (back.length === 1) { MX.message("info", t("restored1", lastName(back[0]), where(parentOf(back[0])))); }
      else if (back.length) { MX.message("info", t("restoredN", back.length)); }
      return back;
    });
  }

  var noticeTimer = 0;
  function notify(text, onUndo) {
    clearTimeout(noticeTimer);
    $("notice-text").textContent = text;
    $("notice").hidden = false;
    $("notice-undo").onclick = function () { hideNotice(); onUndo(); };
    noticeTimer = setTimeout(hideNotice, 10000);
  }
  function hideNotice() {
    clearTimeout(noticeTimer);
    $("notice").hidden = true;
    $("notice-undo").onclick = null;
  }
  $("notice-close").addEventListener("click", hideNotice);

  // --- Deleted files -------------------------------------------------------------------------

  // The deleted items this user may restore, and whether the user is the administrator (who
  // sees everyone's and may empty the trash).
  function readTrash() {
    return fetch("/?action=trash", { credentials: "same-origin", cache: "no-store" }).then(function (r) {
      if (!r.ok) { throw new Error(String(r.status)); }
      return r.json();
    }).then(function (answer) {
      return { items: (answer && answer.items) || [], admin: !!(answer && answer.admin === true) };
    });
  }

  function trashMessage(kind, text) {
    var box = $("trash-message");
    box.className = "message" + (kind ? " " + kind : "");
    box.textContent = text || "";
  }

  function showTrash() {
    var dialog = $("trash");
    if (!dialog.open) { dialog.showModal(); }
    trashMessage("busy", t("loading"));
    return readTrash().then(function (trash) {
      var items = trash.items;
      trashMessage("", "");
      items.sort(function (a, b) { return b.deleted - a.deleted; });
      var list = $("trash-list");
      list.textContent = "";
      var me = account.username;
      // Only the administrator is shown what others deleted, and may empty the trash.
      var others = items.some(function (i) { return i.by && i.by !== me; });
      $("trash-empty").hidden = !trash.admin;
      if (!items.length) { list.appendChild(el("li", { className: "empty" }, t("trashNone"))); }
      items.forEach(function (item) {
        var button = el("button", { type: "button", className: "secondary", onclick: function () {
          button.disabled = true;
          restoreAll([item]).then(function (back) {
            var kind = back && back.length ? "info" : "error", text = $("message").textContent;
            return showTrash().then(function () { trashMessage(kind, text); });
          });
        } }, t("restore"));
        button.setAttribute("aria-label", t("restoreName", item.name));
        var details = t("trashFrom", where(parentOf(item.path)), MX.date(item.deleted));
        if (!item.folder) { details += " · " + MX.size(item.size); }
        if (others && item.by) { details += " · " + t("trashBy", item.by); }
        list.appendChild(el("li", { className: "trash-item" }, icon(item.folder ? "folder" : "file"),
          el("div", null, el("div", { className: "up-name" }, item.name), el("div", { className: "up-info" }, details)), button));
      });
    }, function () { trashMessage("error", t("trashFailed")); });
  }

  function emptyTrash() {
    if (!window.confirm(t("trashEmptyAsk"))) { return; }
    request("POST", "/?action=trash_empty").then(function (answer) {
      if (!ok(answer.status)) { trashMessage("error", t("trashEmptyNo")); return; }
      showTrash().then(function () { trashMessage("info", t("trashEmptied")); });
    });
  }
  $("trash-open").addEventListener("click", showTrash);
  $("trash-close").addEventListener("click", function () { $("trash").close(); });
  $("trash-empty").addEventListener("click", emptyTrash);

  // --- Dragging items onto a folder row or a breadcrumb ---------------------------------------

  var DRAG_TYPE = "application/x-marlox-items";
  var dragged = null;        // the entries being dragged from this page
  function dropTarget(ev) {
    if (!dragged) { return null; }
    var crumb = ev.target.closest("#crumbs a");
    if (crumb) {
      var path = fromHashText(crumb.getAttribute("href"));
      return path === folder ? null : { node: crumb, path: path };
    }
    var row = ev.target.closest("#entries tr");
    if (row && row.dataset.kind === "folder" && !picked[row.dataset.name] &&
        dragged.every(function (e) { return e.name !== row.dataset.name; })) {
      return { node: row, path: row.dataset.path };
    }
    return null;
  }
  function fromHashText(href) {
    return "/" + href.replace(/^#/, "").split("/").filter(Boolean).map(function (s) {
      try { return decodeURIComponent(s); } catch (e) { return s; }
    }).join("/");
  }
  var dropOn = null;
  function markDrop(node) {
    if (dropOn === node) { return; }
    if (dropOn) { dropOn.classList.remove("drop-target"); }
    dropOn = node;
    if (dropOn) { dropOn.classList.add("drop-target"); }
  }
  $("entries").addEventListener("dragstart", function (ev) {
    var row = ev.target.closest && ev.target.closest("#entries tr");
    if (!row || !rights.del) { dragged = null; return; }
    var name = row.dataset.name;
    var list = picked[name] ? selectedEntries() : shown.filter(function (e) { return e.name === name; });
    dragged = list;
    ev.dataTransfer.effectAllowed = "move";
    ev.dataTransfer.setData(DRAG_TYPE, JSON.stringify(list.map(function (e) { return e.name; })));
    ev.dataTransfer.setData("text/plain", list.map(function (e) { return e.name; }).join("\n"));
  });
  $("entries").addEventListener("dragend", function () { dragged = null; markDrop(null); });
  [$("entries"), $("crumbs")].forEach(function (area) {
    area.addEventListener("dragover", function (ev) {
      var target = dropTarget(ev);
      markDrop(target && target.node);
      if (!target) { return; }
      ev.preventDefault();
      ev.stopPropagation();
      ev.dataTransfer.dropEffect = "move";
    });
    area.addEventListener("dragleave", function (ev) {
      if (dropOn && !dropOn.contains(ev.relatedTarget)) { markDrop(null); }
    });
    area.addEventListener("drop", function (ev) {
      var target = dropTarget(ev);
      markDrop(null);
      if (!target) { return; }
      ev.preventDefault();
      ev.stopPropagation();
      var list = dragged;
      dragged = null;
      transferAll("MOVE", list, target.path);
    });
  });

  // Long-press on a phone picks a row; the tap that follows it opens nothing.
  var pressTimer = 0, pressed = false;
  $("entries").addEventListener("touchstart", function (ev) {
    var row = ev.target.closest("#entries tr");
    pressed = false;
    if (!row || ev.touches.length !== 1) { return; }
    clearTimeout(pressTimer);
    pressTimer = setTimeout(function () {
      pressed = true;
      var name = row.dataset.name;
      setPicked(name, !picked[name]);
      lastPicked = name;
      updateSelection();
      if (navigator.vibrate) { navigator.vibrate(30); }
    }, 500);
  }, { passive: true });
  ["touchend", "touchmove", "touchcancel"].forEach(function (name) {
    $("entries").addEventListener(name, function () { clearTimeout(pressTimer); }, { passive: true });
  });
  $("entries").addEventListener("contextmenu", function (ev) { if (pressed) { ev.preventDefault(); } });

  // --- ZIP through the browser's download manager ------------------------------------------

  function downloadZip() {
    var form = $("zip-form");
    form.textContent = "";
    form.appendChild(el("input", { type: "hidden", name: "folder", value: folder }));
    selectedNames().forEach(function (name) {
      form.appendChild(el("input", { type: "hidden", name: "item", value: name }));
    });
    form.submit();
  }

  // --- Sign out ----------------------------------------------------------------------------

  function signOut() {
    // The browser keeps these dummy credentials for the realm in place of the real ones.
    var xhr = new XMLHttpRequest();
    xhr.open("GET", "/?action=signout", true, "signout", "signout");
    xhr.onloadend = function () {
      if (account.guestExists) {
        window.location.href = "/?action=browse";
        return;
      }
      // Without a guest account the browsing page would only ask for a password again.
      $("card").hidden = true;
      $("crumbs").hidden = true;
      $("who").textContent = "";
      $("signout").hidden = true;
      $("signin").hidden = false;
      $("title").textContent = t("signedOut");
      MX.message("info", t("signedOutHint"));
    };
    xhr.send();
  }

  // --- Uploads -----------------------------------------------------------------------------

  // The queue: up to SENDING files at a time go through the resumable uploads (mx-upload.js).
  var SENDING = 3;
  var queue = [];            // [{file, folder, state, loaded, li, bar, info, upload}]
  var running = null;        // a job being sent (the last one started), null when none is
  var sending = 0;
  var prompting = false;     // the replace prompt is open (one at a time)
  var totalStart = 0;

  function addUploads(files) {
    if (!rights.write || !files || !files.length) { return; }
    $("uploads").hidden = false;
    Array.prototype.forEach.call(files, function (file) {
      var job = { file: file, folder: folder, state: "waiting", loaded: 0,
        speed: { bytes: 0, time: 0, rate: 0 } };
      job.bar = el("progress", { max: Math.max(file.size, 1), value: 0 });
      job.info = el("div", { className: "up-info" }, t("upWaiting"));
      job.cancel = el("button", { type: "button", className: "plain", onclick: function () { cancel(job); } }, "✕");
      job.cancel.setAttribute("aria-label", t("cancelFile", file.name));
      job.pause = el("button", { type: "button", className: "plain up-pause", onclick: function () { pause(job); } },
        t("upPause"));
      job.pause.setAttribute("aria-label", t("pauseFile", file.name));
      job.pause.hidden = true;
      job.li = el("li", null, el("div", { className: "up-row" },
        el("div", null, el("div", { className: "up-name" }, file.name), job.bar, job.info), job.pause, job.cancel));
      $("up-list").appendChild(job.li);
      queue.push(job);
    });
    if (!running) { totalStart = Date.now(); }
    next();
  }

  function cancel(job) {
    if (job.upload) {
      job.upload.cancel();
      sending--;
      finish(job, "cancelled", t("upCancelled"));
      next();
      return;
    }
    if (job.state === "waiting") { finish(job, "cancelled", t("upCancelled")); }
  }

  function pause(job) {
    if (!job.upload) { return; }
    if (job.state === "sending") {
      job.upload.pause();
      job.state = "paused";
      job.pause.textContent = t("upResume");
      job.pause.setAttribute("aria-label", t("resumeFile", job.file.name));
      job.info.textContent = t("upPaused", MX.size(job.loaded), MX.size(job.file.size));
    } else if (job.state === "paused") {
      job.state = "sending";
      job.pause.textContent = t("upPause");
      job.pause.setAttribute("aria-label", t("pauseFile", job.file.name));
      job.upload.resume();
    }
  }

  function finish(job, state, text) {
    job.state = state;
    job.upload = null;
    job.info.textContent = text;
    job.info.className = "up-info " + (state === "done" ? "st-done" : state === "failed" ? "st-failed" : "");
    job.cancel.hidden = true;
    job.pause.hidden = true;
    if (state !== "done") { job.loaded = 0; }
    if (running === job) { running = queue.filter(function (j) { return j.upload; })[0] || null; }
    showTotal();
  }

  function askReplace(name) {
    return new Promise(function (resolve) {
      var dialog = $("replace");
      $("replace-title").textContent = t("replaceTitle", name);
      function done(answer) {
        $("replace-yes").onclick = $("replace-no").onclick = null;
        dialog.onclose = null;
        if (dialog.open) { dialog.close(); }
        resolve(answer);
      }
      $("replace-yes").onclick = function () { done(true); };
      $("replace-no").onclick = function () { done(false); };
      dialog.onclose = function () { done(false); };
      dialog.showModal();
      $("replace-no").focus();
    });
  }

  function next() {
    if (prompting || sending >= SENDING) { return; }
    var job = queue.filter(function (j) { return j.state === "waiting"; })[0];
    if (!job) { showTotal(); return; }
    job.state = "starting";
    sending++;
    running = job;
    var exists = job.folder === folder && entries.some(function (e) { return e.name === job.file.name; });
    if (exists) { prompting = true; }
    (exists ? askReplace(job.file.name) : Promise.resolve(true)).then(function (go) {
      prompting = false;
      if (!go) {
        sending--;
        finish(job, "skipped", t("upSkipped"));
        next();
        return;
      }
      send(job);
      next();
    });
  }

  function send(job) {
    job.state = "sending";
    job.pause.hidden = false;
    job.speed = { bytes: 0, time: Date.now(), rate: 0 };
    job.upload = MXUploads.send(job.file, encodePath(join(job.folder, job.file.name)), {
      progress: function (loaded) {
        var speed = job.speed;
        job.loaded = loaded;
        job.bar.value = loaded;
        var now = Date.now();
        if (now - speed.time >= 500) {
          var rate = Math.max(0, loaded - speed.bytes) * 1000 / (now - speed.time);
          speed.rate = speed.rate ? speed.rate * 0.6 + rate * 0.4 : rate;
          speed.bytes = loaded;
          speed.time = now;
        }
        job.info.textContent = t("upSending", MX.size(loaded), MX.size(job.file.size), MX.size(speed.rate),
          MX.duration(speed.rate > 0 ? (job.file.size - loaded) / speed.rate : Infinity));
        showTotal();
      },
      resumed: function (offset) {
        job.loaded = offset;
        job.bar.value = offset;
        job.speed.bytes = offset;
        job.info.textContent = t("upResuming", MX.size(offset));
      },
      state: function (text) { job.info.textContent = text; },
      done: function (status) {
        sending--;
        if (status === 201 || status === 204) {
          job.loaded = job.file.size;
          job.bar.value = job.bar.max;
          finish(job, "done", t("upDone"));
        } else if (status === 401 || status === 403) {
          finish(job, "failed", t("upRefused"));
        } else {
          finish(job, "failed", t("upFailed"));
        }
        if (job.state === "failed") { MX.message("error", job.file.name + ": " + job.info.textContent); }
        if (job.folder === folder) { load(folder); }
        next();
      },
    });
  }

  function showTotal() {
    var all = queue.filter(function (j) { return j.state !== "cancelled" && j.state !== "skipped"; });
    var total = all.reduce(function (s, j) { return s + j.file.size; }, 0);
    var sent = all.reduce(function (s, j) { return s + j.loaded; }, 0);
    var done = all.filter(function (j) { return j.state === "done"; }).length;
    $("up-total-bar").max = Math.max(total, 1);
    $("up-total-bar").value = sent;
    if (sending > 0) {
      var elapsed = (Date.now() - totalStart) / 1000;
      var rate = elapsed > 0 ? sent / elapsed : 0;
      $("up-total").textContent = t("upTotalRunning", done, all.length, MX.size(sent), MX.size(total), MX.size(rate),
        MX.duration(rate > 0 ? (total - sent) / rate : Infinity));
    } else {
      $("up-total").textContent = t("upTotal", done, all.length, MX.size(sent), MX.size(total));
    }
  }

  // Drag and drop onto the listing.
  var dragDepth = 0;
  var card = $("card");
  // Files from outside the page only: items dragged within it are moved (see above).
  function filesDragged(ev) { return !dragged && Array.prototype.indexOf.call(ev.dataTransfer.types, "Files") >= 0; }
  function hasFiles(ev) { return rights.write && filesDragged(ev); }
  // Files dropped where the user may not add any: the browser must not open them in the tab,
  // and the page says why nothing happens.
  card.addEventListener("dragover", function (ev) { if (!rights.write && filesDragged(ev)) { ev.preventDefault(); } });
  card.addEventListener("drop", function (ev) {
    if (rights.write || !filesDragged(ev)) { return; }
    ev.preventDefault();
    MX.message("error", t("dropRefused", where(folder)));
  });
  card.addEventListener("dragenter", function (ev) {
    if (!hasFiles(ev)) { return; }
    ev.preventDefault();
    dragDepth++;
    card.classList.add("drop");
  });
  card.addEventListener("dragover", function (ev) {
    if (!hasFiles(ev)) { return; }
    ev.preventDefault();
    ev.dataTransfer.dropEffect = "copy";
  });
  card.addEventListener("dragleave", function () {
    if (--dragDepth <= 0) { dragDepth = 0; card.classList.remove("drop"); }
  });
  card.addEventListener("drop", function (ev) {
    if (!hasFiles(ev)) { return; }
    ev.preventDefault();
    dragDepth = 0;
    card.classList.remove("drop");
    addUploads(ev.dataTransfer.files);
  });

  // --- Viewer ------------------------------------------------------------------------------

  var viewIndex = -1;
  var TEXT_LIMIT = 2 * 1024 * 1024;

  // Next and previous stay among the same kind: pictures, media or documents.
  var GROUPS = { image: "image", video: "media", audio: "media", text: "doc", markdown: "doc" };
  var viewGroup = "image";
  function viewable() { return shown.filter(function (e) { return GROUPS[kindOf(e)] === viewGroup; }); }

  function openViewer(index) {
    viewGroup = GROUPS[kindOf(shown[index])];
    viewIndex = viewable().indexOf(shown[index]);
    showView();
    if (!$("viewer").open) { $("viewer").showModal(); }
  }

  function showView() {
    var list = viewable();
    var e = list[viewIndex];
    if (!e) { return; }
    var kind = kindOf(e);
    var url = encodePath(join(folder, e.name));
    var body = $("view-body");
    body.querySelectorAll("video,audio").forEach(function (m) { m.pause(); m.removeAttribute("src"); m.load(); });
    body.textContent = "";
    $("view-title").textContent = e.name;
    $("view-download").href = url;
    $("view-download").setAttribute("download", e.name);
    $("view-prev").hidden = $("view-next").hidden = list.length < 2;
    if (kind === "image") {
      if (window.MXGallery) { MXGallery.image(body, e, url); } else { body.appendChild(el("img", { src: url, alt: e.name })); }
    } else if (kind === "video" || kind === "audio") {
      var media = el(kind, { src: url, controls: true, preload: "metadata" });
      media.id = "media";
      body.appendChild(media);
    } else if (e.size > TEXT_LIMIT) {
      body.appendChild(el("p", null, t("tooBig")));
    } else {
      fetch(url, { credentials: "same-origin" }).then(function (r) {
        if (!r.ok) { throw new Error("HTTP " + r.status); }
        return r.text();
      }).then(function (text) {
        if (list[viewIndex] !== e) { return; }
        body.appendChild(kind === "markdown" ? markdown(text, folderBase()) : el("pre", { className: "text" }, text));
      }).catch(function () { body.appendChild(el("p", null, t("cannotShow"))); });
    }
  }

  function step(delta) {
    var list = viewable();
    if (list.length < 2) { return; }
    viewIndex = (viewIndex + delta + list.length) % list.length;
    showView();
  }

  $("view-prev").addEventListener("click", function () { step(-1); });
  $("view-next").addEventListener("click", function () { step(1); });
  $("view-close").addEventListener("click", function () { $("viewer").close(); });
  $("viewer").addEventListener("close", function () {
    $("view-body").querySelectorAll("video,audio").forEach(function (m) { m.pause(); });
    $("view-body").textContent = "";
  });
  $("viewer").addEventListener("keydown", function (ev) {
    if (ev.target.tagName === "VIDEO" || ev.target.tagName === "AUDIO") { return; }
    if (ev.key === "ArrowLeft") { step(-1); }
    if (ev.key === "ArrowRight") { step(1); }
  });

  // A small Markdown reader that builds elements; the text never becomes markup.
  // The address a Markdown file's relative links start from: its own folder.
  function folderBase() { return window.location.origin + (folder === "/" ? "/" : encodePath(folder) + "/"); }

  // A table row's cells: "| a | b |" or "a | b", "\|" standing for a "|" inside a cell.
  function cells(line) {
    var text = line.trim().replace(/^\|/, "").replace(/\|$/, "");
    var out = [], cell = "";
    for (var k = 0; k < text.length; k++) {
      if (text[k] === "\\" && text[k + 1] === "|") { cell += "|"; k++; }
      else if (text[k] === "|") { out.push(cell.trim()); cell = ""; }
      else { cell += text[k]; }
    }
    out.push(cell.trim());
    return out;
  }
  var TABLE_RULE = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/;

  function markdown(source, base) {
    var root = el("div", { className: "md" });
    var lines = source.replace(/\r\n?/g, "\n").split("\n");
    var i = 0, para = [], list = null;
    function flush() {
      if (para.length) { root.appendChild(inline(el("p"), para.join(" "), base)); para = []; }
      list = null;
    }
    while (i < lines.length) {
      var line = lines[i], m;
      if (line.indexOf("|") >= 0 && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1]) &&
          cells(lines[i + 1]).length === cells(line).length) {
        // A table: its head, the rule that gives each column's alignment, its rows.
        flush();
        var aligns = cells(lines[i + 1]).map(function (c) {
          return /^:-+:$/.test(c) ? "al-center" : /-:$/.test(c) ? "al-right" : "";
        });
        var head = el("tr"), rows = el("tbody");
        cells(line).forEach(function (c, k) { head.appendChild(inline(el("th", { scope: "col", className: aligns[k] }), c, base)); });
        for (i += 2; i < lines.length && lines[i].indexOf("|") >= 0 && !/^\s*$/.test(lines[i]); i++) {
          var tr = el("tr"), row = cells(lines[i]);
          aligns.forEach(function (a, k) { tr.appendChild(inline(el("td", { className: a }), row[k] || "", base)); });
          rows.appendChild(tr);
        }
        root.appendChild(el("div", { className: "md-table" }, el("table", null, el("thead", null, head), rows)));
        continue;
      }
      if (/^```/.test(line)) {
        flush();
        var code = [];
        for (i++; i < lines.length && !/^```/.test(lines[i]); i++) { code.push(lines[i]); }
        root.appendChild(el("pre", null, el("code", null, code.join("\n"))));
      } else if ((m = /^(#{1,6})\s+(.*)$/.exec(line))) {
        flush();
        root.appendChild(inline(el("h" + Math.min(6, m[1].length + 1)), m[2], base));
      } else if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
        flush();
        root.appendChild(el("hr"));
      } else if ((m = /^\s*([-*+]|\d+[.)])\s+(.*)$/.exec(line))) {
        if (para.length) { flush(); }
        var ordered = /\d/.test(m[1]);
        if (!list || list.ordered !== ordered) {
          list = el(ordered ? "ol" : "ul");
          list.ordered = ordered;
          root.appendChild(list);
        }
        list.appendChild(inline(el("li"), m[2], base));
      } else if ((m = /^>\s?(.*)$/.exec(line))) {
        flush();
        root.appendChild(inline(el("blockquote"), m[1], base));
      } else if (/^\s*$/.test(line)) {
        flush();
      } else {
        list = null;
        para.push(line.trim());
      }
      i++;
    }
    flush();
    return root;
  }

  // `code`, **bold**, *italic* / _italic_, [text](http://…): anything else stays text.
  // base: the address relative links start from (the file's folder).
  function inline(parent, text, base) {
    var pattern = /(`[^`]+`)|(\*\*[^*]+\*\*)|(\*[^*\s][^*]*\*|_[^_\s][^_]*_)|(\[([^\]]+)\]\(([^)\s]+)\))/;
    var m;
    while ((m = pattern.exec(text))) {
      if (m.index > 0) { parent.appendChild(document.createTextNode(text.slice(0, m.index))); }
      if (m[1]) { parent.appendChild(el("code", null, m[1].slice(1, -1))); }
      else if (m[2]) { parent.appendChild(el("strong", null, m[2].slice(2, -2))); }
      else if (m[3]) { parent.appendChild(el("em", null, m[3].slice(1, -1))); }
      else {
        // Only web and mail links survive, judged on the address the browser would open.
        var href = m[6], target = null;
        try { target = new URL(href, base || window.location.href); } catch (e) { target = null; }
        if (target && /^(https?|mailto):$/.test(target.protocol)) {
          parent.appendChild(el("a", { href: target.href, rel: "noopener noreferrer" }, m[5]));
        } else {
          parent.appendChild(document.createTextNode(m[5]));
        }
      }
      text = text.slice(m.index + m[0].length);
    }
    if (text) { parent.appendChild(document.createTextNode(text)); }
    return parent;
  }

  // What the gallery (mx-gallery.js) reads of this page.
  window.MXBrowse = {
    shown: function () { return shown; },
    kindOf: kindOf,
    icon: icon,
    urlOf: function (e) { return encodePath(join(folder, e.name)); },
    folderHash: function (e) { return hashOf(join(folder, e.name)); },
    openViewer: openViewer,
    step: step,
    viewCount: function () { return viewable().length; }
  };

  // --- Wiring ------------------------------------------------------------------------------

  function go(path) {
    var hash = hashOf(path);
    if (window.location.hash === hash) { load(path); } else { window.location.hash = hash; }
  }

  $("entries").addEventListener("click", function (ev) {
    if (pressed) { pressed = false; ev.preventDefault(); return; }
    var box = ev.target.closest(".pick-one");
    if (box) {
      var name = box.closest("tr").dataset.name;
      if (ev.shiftKey && lastPicked !== null) { pickRange(name, box.checked); } else { setPicked(name, box.checked); }
      lastPicked = name;
      updateSelection();
      return;
    }
    var link = ev.target.closest("td.name a");
    if (!link) { return; }
    var index = Number(link.closest("tr").dataset.index);
    var kind = kindOf(shown[index]);
    if (kind === "folder") { focusList = true; }
    else if (kind !== "file") { ev.preventDefault(); openViewer(index); }
  });
  window.addEventListener("hashchange", function () { load(fromHash()); });
  $("up").addEventListener("click", function () { focusList = true; go(parentOf(folder)); });
  $("filter").addEventListener("input", render);
  $("zip").addEventListener("click", downloadZip);
  $("signout").addEventListener("click", signOut);
  $("up-close").addEventListener("click", function () {
    if (sending === 0) { $("uploads").hidden = true; queue = []; $("up-list").textContent = ""; }
  });
  $("upload-file").addEventListener("change", function () {
    addUploads(Array.prototype.slice.call(this.files));
    this.value = "";
  });
  $("pick-all").addEventListener("change", function () { pickAll(this.checked); });
  $("new-folder").addEventListener("click", newFolder);
  $("act-rename").addEventListener("click", function () { startRename(selectedEntries()[0]); });
  $("act-move").addEventListener("click", function () { moveOrCopy("MOVE"); });
  $("act-copy").addEventListener("click", function () { moveOrCopy("COPY"); });
  $("act-delete").addEventListener("click", deleteSelected);
  $("act-clear").addEventListener("click", function () { pickAll(false); });
  document.querySelectorAll("#listing th[data-sort] button").forEach(function (button) {
    button.addEventListener("click", function () {
      var key = button.parentNode.dataset.sort;
      sortDir = key === sortKey ? -sortDir : (key === "name" ? 1 : -1);
      sortKey = key;
      localStorage.setItem("mx-sort", sortKey);
      localStorage.setItem("mx-sort-dir", String(sortDir));
      render();
    });
  });
  // Arrow keys move between rows; Backspace opens the parent folder.
  $("entries").addEventListener("keydown", function (ev) {
    var links = Array.prototype.slice.call(document.querySelectorAll("#entries td.name a"));
    var at = links.indexOf(document.activeElement);
    if (ev.key === "ArrowDown" && at >= 0 && at + 1 < links.length) { links[at + 1].focus(); ev.preventDefault(); }
    if (ev.key === "ArrowUp" && at > 0) { links[at - 1].focus(); ev.preventDefault(); }
  });
  document.addEventListener("keydown", function (ev) {
    var typing = /^(INPUT|TEXTAREA|SELECT)$/.test(ev.target.tagName) && !ev.target.classList.contains("pick-one");
    if (typing || document.querySelector("dialog[open]") || $("card").hidden) { return; }
    if (ev.key === "Backspace" && folder !== "/") {
      focusList = true;
      go(parentOf(folder));
    } else if ((ev.key === "a" || ev.key === "A") && (ev.ctrlKey || ev.metaKey) && !ev.altKey) {
      ev.preventDefault();
      pickAll(true);
    } else if (ev.key === "Delete" && rights.del && selectedEntries().length) {
      ev.preventDefault();
      deleteSelected();
    } else if (ev.key === "F2") {
      ev.preventDefault();
      var chosen = selectedEntries();
      var row = document.activeElement && document.activeElement.closest && document.activeElement.closest("#entries tr");
      startRename(chosen.length === 1 ? chosen[0] : row ? shown[Number(row.dataset.index)] : null);
    } else if (ev.key === "Escape" && selectedEntries().length) {
      pickAll(false);
    }
  });

  load(fromHash());
})();
