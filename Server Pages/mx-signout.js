// The sign-out page's script: the browser keeps the dummy credentials "signout" for the realm
// in place of the real ones, and the session forgets the sign-in; then the browsing page.
(function () {
  "use strict";
  var xhr = new XMLHttpRequest();
  xhr.open("GET", "/?action=signout", true, "signout", "signout");
  xhr.onloadend = function () { window.location.href = "/?action=browse"; };
  xhr.send();
})();
