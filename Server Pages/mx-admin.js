// The administration page: the users (ns:ListUsers), the listener's settings
// (ns:GetServerSettings) and the addresses the server answers on (ns:ListServerAddresses).
"use strict";

(function () {
  var $ = function (id) { return document.getElementById(id); };
  var failures = [];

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

  function loadUsers() {
    return MarloxSoap.call("ListUsers", []).then(function (answer) {
      var list = MarloxSoap.child(answer, "return");
      var users = list ? MarloxSoap.children(list, "users") : [];
      var body = $("user-rows");
      body.textContent = "";
      users.forEach(function (user) {
        var row = document.createElement("tr");
        row.dataset.userid = String(MarloxSoap.intOf(user, "userid"));
        cell(row, String(MarloxSoap.intOf(user, "userid")));
        cell(row, MarloxSoap.text(user, "displayname"));
        var name = MarloxSoap.text(user, "username");
        var nameCell = cell(row, name || "(none)");
        if (!name) {
          nameCell.className = "hint";
        }
        cell(row, MarloxSoap.intOf(user, "defaultuser") ? "Yes" : "");
        body.appendChild(row);
      });
      $("no-users").hidden = users.length > 0;
    }, function (error) { failed("list the users", error); });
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
      MarloxSoap.children(answer, "addresses").forEach(function (item) {
        var li = document.createElement("li");
        li.textContent = item.textContent;
        list.appendChild(li);
      });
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
  loadAll();
})();
