// The browsing page: lists the signed-in user's folders through ns:GetFileListing, downloads
// files with a plain GET of their path, downloads a selection as one ZIP archive through the
// "download_zip" action and uploads a file into the current folder.
//
// The folder shown is kept in the address's fragment (#/Music/2008), so the browser's back and
// forward buttons move between folders.
"use strict";

(function () {
  // The ZIP request body is read whole by the server, which refuses 32000 bytes or more.
  var ZIP_BODY_LIMIT = 31999;

  var currentPath = "/";
  var entries = [];          // [{name, folder}] of the folder shown
  var loadCounter = 0;       // answers of earlier listings are dropped

  var $ = function (id) { return document.getElementById(id); };

  function showMessage(kind, text) {
    var box = $("message");
    box.className = "message " + kind;
    box.textContent = text;
  }
  function clearMessage() {
    var box = $("message");
    box.className = "message";
    box.textContent = "";
  }

  // "/" and "a" give "/a"; "/x" and "b" give "/x/b".
  function join(folder, name) {
    name = name.replace(/^\/+/, "");
    return folder === "/" ? "/" + name : folder + "/" + name;
  }
  function parentOf(path) {
    var at = path.lastIndexOf("/");
    return at <= 0 ? "/" : path.substring(0, at);
  }
  function lastName(path) {
    return path.substring(path.lastIndexOf("/") + 1);
  }
  // The request target of a virtual path: every component percent-encoded.
  function target(path) {
    return path.split("/").map(encodeURIComponent).join("/");
  }

  function pathFromHash() {
    var hash = window.location.hash.replace(/^#/, "");
    if (!hash) {
      return "/";
    }
    var path;
    try {
      path = decodeURIComponent(hash);
    } catch (e) {
      return "/";
    }
    path = "/" + path.split("/").filter(function (c) { return c !== "" && c !== "." && c !== ".."; })
      .join("/");
    return path;
  }
  function hashOf(path) {
    return "#" + target(path);
  }

  function errorText(error, what) {
    if (error && error.kind === "auth") {
      return "Please sign in: the server needs your user name and password to " + what +
        ". Reload the page to sign in.";
    }
    if (error && error.kind === "fault") {
      return "The server refused to " + what + ": " + error.message +
        " You may not be signed in, or your session ended; reload the page.";
    }
    return "Could not " + what + ": " + (error && error.message ? error.message : String(error));
  }

  // --- Listing -----------------------------------------------------------------------------

  function load(path) {
    var ticket = ++loadCounter;
    currentPath = path;
    renderCrumbs();
    showMessage("busy", "Loading…");
    return MarloxSoap.call("GetFileListing", [["path", MarloxSoap.string(path)]])
      .then(function (answer) {
        if (ticket !== loadCounter) {
          return;
        }
        entries = MarloxSoap.children(answer, "listing").map(function (item) {
          return { name: MarloxSoap.text(item, "name").replace(/^\/+/, ""),
                   folder: MarloxSoap.intOf(item, "filetype") === 1 };
        }).filter(function (e) { return e.name !== ""; });
        // Folders first, each group in the server's (name) order.
        entries = entries.filter(function (e) { return e.folder; })
          .concat(entries.filter(function (e) { return !e.folder; }));
        renderEntries();
        clearMessage();
      }, function (error) {
        if (ticket !== loadCounter) {
          return;
        }
        entries = [];
        renderEntries();
        showMessage("error", errorText(error, "list this folder"));
      });
  }

  function renderCrumbs() {
    var box = $("crumbs");
    box.textContent = "";
    var home = document.createElement("a");
    home.href = hashOf("/");
    home.textContent = "Home";
    box.appendChild(home);
    var parts = currentPath.split("/").filter(Boolean);
    var path = "";
    parts.forEach(function (part) {
      path += "/" + part;
      var sep = document.createElement("span");
      sep.className = "sep";
      sep.textContent = "›";
      box.appendChild(sep);
      var link = document.createElement("a");
      link.href = hashOf(path);
      link.textContent = part;
      box.appendChild(link);
    });
    $("up").hidden = currentPath === "/";
  }

  function renderEntries() {
    var body = $("entries");
    body.textContent = "";
    entries.forEach(function (entry) {
      var path = join(currentPath, entry.name);
      var row = document.createElement("tr");
      row.dataset.path = path;
      row.dataset.kind = entry.folder ? "folder" : "file";

      var pickCell = document.createElement("td");
      pickCell.className = "pick";
      var pick = document.createElement("input");
      pick.type = "checkbox";
      pick.className = "pick-one";
      pick.setAttribute("aria-label", "Select " + entry.name);
      pick.addEventListener("change", updateSelection);
      pickCell.appendChild(pick);
      row.appendChild(pickCell);

      var nameCell = document.createElement("td");
      nameCell.className = "name";
      var kind = document.createElement("span");
      kind.className = entry.folder ? "kind folder" : "kind file";
      kind.setAttribute("aria-hidden", "true");
      nameCell.appendChild(kind);
      var link = document.createElement("a");
      link.textContent = entry.name;
      if (entry.folder) {
        link.href = hashOf(path);
        link.className = "folder";
      } else {
        link.href = target(path);
        link.className = "file";
        link.setAttribute("download", entry.name);
      }
      nameCell.appendChild(link);
      row.appendChild(nameCell);
      body.appendChild(row);
    });
    $("empty").hidden = entries.length > 0;
    $("pick-all").checked = false;
    updateSelection();
  }

  function selectedPaths() {
    var picked = [];
    document.querySelectorAll("#entries tr").forEach(function (row) {
      if (row.querySelector(".pick-one").checked) {
        picked.push(row.dataset.path);
      }
    });
    return picked;
  }

  function updateSelection() {
    var count = selectedPaths().length;
    $("zip").disabled = count === 0;
    $("zip").textContent = count > 0 ? "Download " + count + " as ZIP" : "Download selected as ZIP";
    $("pick-all").disabled = entries.length === 0;
  }

  // --- ZIP download ------------------------------------------------------------------------

  // The server takes every "<name>…</name>" of the body as a virtual path, literally: it
  // decodes no character references, and a name cannot hold "<".
  function zipBody(paths) {
    return "<names>" + paths.map(function (p) { return "<name>" + p + "</name>"; }).join("") +
      "</names>";
  }

  function saveBlob(blob, fileName) {
    var url = URL.createObjectURL(blob);
    var link = document.createElement("a");
    link.href = url;
    link.download = fileName;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
  }

  function downloadZip() {
    var paths = selectedPaths();
    if (paths.length === 0) {
      return;
    }
    var unsendable = paths.filter(function (p) { return p.indexOf("<") >= 0; });
    if (unsendable.length > 0) {
      showMessage("error", "These names contain \"<\" and cannot be put into a ZIP download: " +
        unsendable.map(lastName).join(", ") + ". Download them one by one.");
      return;
    }
    var body = new TextEncoder().encode(zipBody(paths));
    if (body.length > ZIP_BODY_LIMIT) {
      showMessage("error", "Too many items are selected for one ZIP download; select fewer.");
      return;
    }
    var fileName = (paths.length === 1 ? lastName(paths[0]) :
      (currentPath === "/" ? "files" : lastName(currentPath))) + ".zip";
    showMessage("busy", "Preparing " + fileName + "…");
    fetch("/?action=download_zip", {
      method: "POST",
      headers: { "Content-Type": "text/xml; charset=utf-8" },
      body: body,
      credentials: "same-origin",
      cache: "no-store"
    }).then(function (response) {
      if (response.status === 401) {
        throw new MarloxSoap.SoapError("auth", "sign in");
      }
      if (response.status !== 200) {
        throw new Error("the server answered HTTP " + response.status + ".");
      }
      return response.blob().catch(function () {
        throw new Error("the archive was cut short (a file may have vanished or be too large).");
      });
    }, function () {
      throw new Error("the server closed the connection without an answer.");
    }).then(function (blob) {
      saveBlob(blob, fileName);
      showMessage("info", "Downloaded " + fileName + ".");
    }).catch(function (error) {
      showMessage("error", errorText(error, "download the ZIP archive"));
    });
  }

  // --- Upload ------------------------------------------------------------------------------

  function upload(event) {
    event.preventDefault();
    var input = $("upload-file");
    var file = input.files && input.files[0];
    if (!file) {
      return;
    }
    var folder = currentPath;
    var form = new FormData();
    // The browser writes the part header as form-data; name="file"; filename="…", followed by
    // the part's Content-Type line: the form the server's upload receiver looks for.
    form.append("file", file, file.name);
    $("upload-send").disabled = true;
    showMessage("busy", "Uploading " + file.name + "…");
    fetch(target(join(folder, file.name)), {
      method: "POST",
      body: form,
      credentials: "same-origin",
      cache: "no-store"
    }).then(function (response) {
      if (response.status !== 200) {
        throw new Error("the server answered HTTP " + response.status + ".");
      }
      showMessage("info", "Uploaded " + file.name + ".");
      input.value = "";
      if (folder === currentPath) {
        return load(folder).then(function () {
          showMessage("info", "Uploaded " + file.name + ".");
        });
      }
    }, function () {
      throw new Error("the server closed the connection. You may not be allowed to write " +
        "in this folder, or you are not signed in.");
    }).catch(function (error) {
      showMessage("error", errorText(error, "upload " + file.name));
    }).then(function () {
      $("upload-send").disabled = !(input.files && input.files.length > 0);
    });
  }

  // --- Wiring ------------------------------------------------------------------------------

  function go(path) {
    var hash = hashOf(path);
    if (window.location.hash === hash || (path === "/" && !window.location.hash)) {
      load(path);
    } else {
      window.location.hash = hash;   // hashchange loads it
    }
  }

  $("up").addEventListener("click", function () { go(parentOf(currentPath)); });
  $("refresh").addEventListener("click", function () { load(currentPath); });
  $("zip").addEventListener("click", downloadZip);
  $("pick-all").addEventListener("change", function () {
    var on = $("pick-all").checked;
    document.querySelectorAll("#entries .pick-one").forEach(function (box) { box.checked = on; });
    updateSelection();
  });
  $("upload-file").addEventListener("change", function () {
    $("upload-send").disabled = !(this.files && this.files.length > 0);
  });
  $("upload").addEventListener("submit", upload);
  window.addEventListener("hashchange", function () { load(pathFromHash()); });

  load(pathFromHash());
})();
