// What the pages say when a request fails, and how they come back by themselves. A request
// that got no answer (the server stopped, the network lost) shows "Can't reach the server.
// Retrying…" above what is on screen, which stays there; the page then asks the server for a
// sign of life, sooner at first and every 10 seconds at most, and at once when the browser says
// the network is back, and calls the page's recovery (reload the folder) when it answers.
// Other failures are one sentence in the message line: signed out (with a link that signs in
// and comes back to the same folder), refused, too many attempts, the server's own error, and
// "no account" only when the server says it has none.
"use strict";

var MXErrors = (function () {
  var t = MX.t, el = MX.el;

  MX.addTexts({
    en: {
      err_unreachable: "Can't reach the server. Retrying…",
      err_offline: "No network connection. Retrying when it is back…",
      err_refused: "The server refused this request.",
      err_server: "The server ran into a problem (HTTP {0}). Try again in a moment.",
      err_http: "The server answered HTTP {0}.",
      err_format: "The server's answer could not be read.",
      err_throttled_one: "Too many attempts, try again in {0} second.",
      err_throttled_other: "Too many attempts, try again in {0} seconds.",
      retryNow: "Retry now", reconnected: "Connected again.",
      sessionLost: "You are signed out, or your session has ended.", signInAgain: "Sign in again",
      refusedFolder: "You may not open the folder {0}."
    },
    fr: {
      err_unreachable: "Impossible de joindre le serveur. Nouvel essai…",
      err_offline: "Pas de connexion réseau. Nouvel essai dès son retour…",
      err_refused: "Le serveur a refusé cette demande.",
      err_server: "Le serveur a rencontré un problème (HTTP {0}). Réessayez dans un instant.",
      err_http: "Le serveur a répondu HTTP {0}.",
      err_format: "La réponse du serveur est illisible.",
      err_throttled_one: "Trop d'essais, réessayez dans {0} seconde.",
      err_throttled_other: "Trop d'essais, réessayez dans {0} secondes.",
      retryNow: "Réessayer maintenant", reconnected: "Connexion rétablie.",
      sessionLost: "Vous êtes déconnecté, ou votre session a pris fin.", signInAgain: "Se reconnecter",
      refusedFolder: "Vous ne pouvez pas ouvrir le dossier {0}."
    }
  });

  var DELAYS = [1, 2, 4, 8, 10];   // seconds between two signs of life asked for
  var recover = null;              // what the page does once the server answers again
  var attempt = 0;
  var timer = 0;
  var probing = false;
  var banner = null;

  function isUnreachable(error) {
    return !!error && (error.kind === "unreachable" || error.kind === "offline");
  }

  function bannerBox() {
    if (!banner) {
      banner = el("div", { id: "conn", className: "message warn conn", attrs: { role: "status", "aria-live": "polite" } },
        el("span", { id: "conn-text" }),
        el("button", { type: "button", id: "conn-retry", className: "secondary", onclick: function () { probe(); } }, t("retryNow")));
      var message = MX.$("message");
      message.parentNode.insertBefore(banner, message);
    }
    return banner;
  }

  function showBanner() {
    bannerBox().hidden = false;
    MX.$("conn-text").textContent = t(navigator.onLine === false ? "err_offline" : "err_unreachable");
    MX.$("conn-retry").hidden = false;
  }

  function schedule() {
    clearTimeout(timer);
    var delay = DELAYS[Math.min(attempt, DELAYS.length - 1)];
    attempt++;
    timer = setTimeout(probe, delay * 1000);
  }

  // Any answer at all, even a refusal, means the server is there again.
  function probe() {
    if (probing || !recover) { return; }
    probing = true;
    clearTimeout(timer);
    fetch("/?action=check_connection", { credentials: "same-origin", cache: "no-store" }).then(function () {
      probing = false;
      var again = recover;
      recover = null;
      attempt = 0;
      MX.$("conn-text").textContent = t("reconnected");
      MX.$("conn-retry").hidden = true;
      setTimeout(function () { if (!recover && banner) { banner.hidden = true; } }, 3000);
      again();
    }, function () {
      probing = false;
      showBanner();
      schedule();
    });
  }

  // The page lost the server: onRecover runs once it answers again (a later call replaces the
  // recovery of an earlier one: the last thing the visitor asked for is what is done).
  function lost(onRecover) {
    var first = !recover;
    recover = onRecover || function () {};
    showBanner();
    if (first) {
      attempt = 0;
      schedule();
    }
  }

  window.addEventListener("online", function () { if (recover) { probe(); } });
  window.addEventListener("offline", function () { if (recover) { showBanner(); } });

  // The message line for a failed request; signIn: the sign-in address that comes back here.
  function say(error, signIn) {
    var box = MX.$("message");
    if (error && error.kind === "auth") {
      box.className = "message error";
      box.textContent = "";
      box.appendChild(document.createTextNode(t("sessionLost") + " "));
      box.appendChild(el("a", { href: signIn || "/?action=signin", id: "signin-again" }, t("signInAgain")));
      return;
    }
    MX.message("error", MX.errorText(error));
  }

  return { isUnreachable: isUnreachable, lost: lost, say: say, waiting: function () { return !!recover; } };
})();
