// The administration page: the users (ns:ListUsers; added, changed and removed with
// ns:AddUser, ns:ModifyUser and ns:DeleteUser, made live with ns:SaveSettings), the listener's
// settings (ns:GetServerSettings) and the addresses the server answers on
// (ns:ListServerAddresses).
//
// User edits go to this browser session's working copy on the server; they take effect, and are
// written to the configuration, only when saved.
"use strict";

(function () {
  var $ = function (id) { return document.getElementById(id); };
  var failures = [];
  var users = [];          // [{userid, displayname, username, defaultuser}] as listed
  var editing = null;      // the user shown in the form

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
  function failed(what, error) {
    // A refused sign-in says the same for every call: show it once.
    var text = error && error.kind === "auth" ? error.message :
      "Could not " + what + ": " + (error && error.message ? error.message : String(error));
    if (failures.indexOf(text) < 0) {
      failures.push(text);
    }
    showMessage("error", failures.join(" "));
  }
  function yesNo(value) {
    return value ? "Yes" : "No";
  }
  function cell(row, text) {
    var td = document.createElement("td");
    td.textContent = text;
    row.appendChild(td);
    return td;
  }

  function setUnsaved(value) {
    $("unsaved").hidden = !value;
  }

  function actionButton(label, className, handler) {
    var button = document.createElement("button");
    button.type = "button";
    button.className = className;
    button.textContent = label;
    button.addEventListener("click", handler);
    return button;
  }

  function renderUsers() {
    var body = $("user-rows");
    body.textContent = "";
    users.forEach(function (user) {
      var row = document.createElement("tr");
      row.dataset.userid = String(user.userid);
      cell(row, String(user.userid));
      cell(row, user.displayname);
      var nameCell = cell(row, user.username || "(none)");
      if (!user.username) {
        nameCell.className = "hint";
      }
      cell(row, user.defaultuser ? "Yes" : "");
      var actions = cell(row, "");
      actions.className = "actions";
      actions.appendChild(actionButton("Edit", "secondary edit", function () { edit(user); }));
      actions.appendChild(actionButton("Delete", "danger delete", function () { remove(user); }));
      body.appendChild(row);
    });
    $("no-users").hidden = users.length > 0;
  }

  function loadUsers() {
    return MarloxSoap.call("ListUsers", []).then(function (answer) {
      var list = MarloxSoap.child(answer, "return");
      users = (list ? MarloxSoap.children(list, "users") : []).map(function (user) {
        return {
          userid: MarloxSoap.intOf(user, "userid"),
          displayname: MarloxSoap.text(user, "displayname"),
          username: MarloxSoap.text(user, "username"),
          defaultuser: MarloxSoap.intOf(user, "defaultuser") !== 0
        };
      });
      renderUsers();
    }, function (error) { failed("list the users", error); });
  }

  // --- Editing users -------------------------------------------------------------------------

  // Runs one change, then lists the users again; the message tells how it went. what says
  // what was done, attempt what was tried ("add a user").
  function change(what, attempt, operation, params, done) {
    failures = [];
    showMessage("busy", "Working…");
    return MarloxSoap.call(operation, params).then(function (answer) {
      setUnsaved(true);
      if (done) {
        done(answer);
      }
      return loadUsers().then(function () {
        if (failures.length === 0) {
          showMessage("info", what);
        }
      });
    }, function (error) { failed(attempt, error); });
  }

  function syncDefaultFields() {
    var isDefault = $("f-default").checked;
    $("f-username").disabled = isDefault;
    $("f-password").disabled = isDefault;
  }

  function edit(user) {
    editing = user;
    $("user-form-title").textContent = "Edit user " + user.userid;
    $("f-displayname").value = user.displayname;
    $("f-username").value = user.username;
    $("f-password").value = "";
    $("f-default").checked = user.defaultuser;
    syncDefaultFields();
    $("user-form").hidden = false;
    $("f-displayname").focus();
  }

  function closeForm() {
    editing = null;
    $("user-form").hidden = true;
  }

  function apply(event) {
    event.preventDefault();
    if (!editing) {
      return;
    }
    var user = editing;
    var isDefault = $("f-default").checked;
    var info = MarloxSoap.struct("ns:userinfo", [
      ["userid", MarloxSoap.int(user.userid)],
      ["displayname", MarloxSoap.string($("f-displayname").value)],
      ["defaultuser", MarloxSoap.int(isDefault ? 1 : 0)],
      ["username", MarloxSoap.string(isDefault ? "" : $("f-username").value)],
      ["haspassword", MarloxSoap.int(0)],
      ["password", MarloxSoap.string(isDefault ? "" : $("f-password").value)]
    ]);
    closeForm();
    change("Changed user " + user.userid + ".", "change user " + user.userid, "ModifyUser",
      [["userid", MarloxSoap.int(user.userid)], ["info", info]]);
  }

  function remove(user) {
    if (!window.confirm("Delete the user \u201c" + user.displayname + "\u201d?")) {
      return;
    }
    if (editing && editing.userid === user.userid) {
      closeForm();
    }
    change("Deleted user " + user.userid + ".", "delete user " + user.userid, "DeleteUser",
      [["userid", MarloxSoap.int(user.userid)]]);
  }

  function addUser() {
    var id = 0;
    change("Added a user.", "add a user", "AddUser", [], function (answer) {
      id = MarloxSoap.intOf(answer, "result");
    }).then(function () {
      var made = users.filter(function (u) { return u.userid === id; })[0];
      if (made) {
        showMessage("info", "Added user " + id + ".");
        edit(made);
      }
    });
  }

  function save() {
    failures = [];
    showMessage("busy", "Saving…");
    MarloxSoap.call("SaveSettings", []).then(function () {
      setUnsaved(false);
      return loadUsers().then(function () {
        if (failures.length === 0) {
          showMessage("info", "Saved: the changes are in effect and written to the configuration.");
        }
      });
    }, function (error) { failed("save the changes", error); });
  }

  function loadSettings() {
    return MarloxSoap.call("GetServerSettings", []).then(function (s) {
      $("set-port").textContent = String(MarloxSoap.intOf(s, "adminPort"));
      $("set-auth").textContent = yesNo(MarloxSoap.intOf(s, "adminRequireHttpAuth"));
      $("set-local").textContent = yesNo(MarloxSoap.intOf(s, "adminRequireLocalConnection"));
      $("set-internet").textContent = yesNo(MarloxSoap.intOf(s, "connectedToInternet"));
      $("set-igd").textContent = yesNo(MarloxSoap.intOf(s, "isIGDPresent"));
      $("set-redirected").textContent = yesNo(MarloxSoap.intOf(s, "portRedirected"));
    }, function (error) { failed("read the server settings", error); });
  }

  function loadAddresses() {
    return MarloxSoap.call("ListServerAddresses", []).then(function (answer) {
      var list = $("addresses");
      list.textContent = "";
      var found = MarloxSoap.children(answer, "addresses");
      found.forEach(function (item) {
        var li = document.createElement("li");
        li.textContent = item.textContent;
        list.appendChild(li);
      });
      $("no-addresses").hidden = found.length > 0;
    }, function (error) { failed("list the server's addresses", error); });
  }

  // One call after the other: the server answers a refused call by closing the connection,
  // and the calls share the browser's session.
  function loadAll() {
    failures = [];
    showMessage("busy", "Loading…");
    return loadUsers().then(loadSettings).then(loadAddresses).then(function () {
      if (failures.length === 0) {
        clearMessage();
      }
    });
  }

  $("refresh").addEventListener("click", loadAll);
  $("add-user").addEventListener("click", addUser);
  $("save").addEventListener("click", save);
  $("user-form").addEventListener("submit", apply);
  $("f-cancel").addEventListener("click", closeForm);
  $("f-default").addEventListener("change", syncDefaultFields);
  loadAll();
})();
