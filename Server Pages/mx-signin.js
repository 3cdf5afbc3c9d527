// The sign-in page (SignIn.html, sent by the server with 401 or 429): a form posted to
// ?action=signin that signs the browser's session in and goes on to where the visitor was
// going. The server writes what to say into <meta name="marlox-signin">: "asked", "wrong" (the
// name or the password was wrong) or "wait" (too many attempts; data-wait holds the seconds
// from Retry-After, counted down here, the button disabled until then). On the browsing page
// this file only shows the Administration link to whom may open it (<meta name="marlox-admin">).
"use strict";

(function () {
  var t = MX.t, $ = MX.$;

  MX.addTexts({
    en: {
      signInTitle: "Sign in", signInIntro: "Sign in with the user name and password that the owner of this server gave you.",
      signInUser: "User name", showPassword: "Show the password", signInWrong: "Wrong user name or password. Try again.",
      signInWait_one: "Too many attempts, try again in {0} second.", signInWait_other: "Too many attempts, try again in {0} seconds.",
      signInNow: "You can try again now."
    },
    fr: {
      signInTitle: "Connexion", signInIntro: "Connectez-vous avec l'identifiant et le mot de passe que le propriétaire de ce serveur vous a donnés.",
      signInUser: "Identifiant", showPassword: "Afficher le mot de passe", signInWrong: "Identifiant ou mot de passe incorrect. Réessayez.",
      signInWait_one: "Trop d'essais, réessayez dans {0} seconde.", signInWait_other: "Trop d'essais, réessayez dans {0} secondes.",
      signInNow: "Vous pouvez réessayer maintenant."
    }
  });

  var admin = document.querySelector('meta[name="marlox-admin"]');
  if (admin && $("admin-link")) { $("admin-link").hidden = admin.getAttribute("content") !== "1"; }

  var meta = document.querySelector('meta[name="marlox-signin"]');
  if (!meta) { return; }
  MX.translate();
  document.title = t("signInTitle") + " – Marlox";

  var state = meta.getAttribute("content");
  var user = $("signin-user"), password = $("signin-password"), go = $("signin-go");
  $("signin-show").addEventListener("change", function () { password.type = this.checked ? "text" : "password"; });

  if (state === "wrong") {
    MX.message("error", t("signInWrong"));
    password.setAttribute("aria-invalid", "true");
    password.focus();
  } else if (state === "wait") {
    var left = Math.max(1, parseInt(meta.dataset.wait, 10) || 1);
    go.disabled = true;
    var tick = function () {
      if (left <= 0) {
        go.disabled = false;
        MX.message("info", t("signInNow"));
        return;
      }
      MX.message("error", MX.tn("signInWait", left, left));
      left--;
      setTimeout(tick, 1000);
    };
    tick();
  } else {
    (user.value ? password : user).focus();
  }
})();
