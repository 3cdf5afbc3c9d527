// The password fields of the administration page (the setup wizard's and the user form's): a
// rule (at least 8 characters), a second field to type it again, and a "Show" toggle. The
// rule and the match are the fields' own validity, so the browser refuses the form and says
// why before the page's handler sees it. An empty password in the user form keeps the
// current one (its placeholder says so) and is accepted there.
"use strict";

var MXPassword = (function () {
  var t = MX.t, el = MX.el, $ = MX.$;
  var MIN = 8;

  MX.addTexts({
    en: { passwordAgain: "Type the password again", passwordShow: "Show",
      passwordShort: "At least 8 characters.", passwordMismatch: "The two passwords are not the same.",
      passwordRule: "At least 8 characters; a few words make a password that is easy to remember and hard to guess." },
    fr: { passwordAgain: "Retapez le mot de passe", passwordShow: "Afficher",
      passwordShort: "Au moins 8 caractères.", passwordMismatch: "Les deux mots de passe ne sont pas identiques.",
      passwordRule: "Au moins 8 caractères ; quelques mots font un mot de passe facile à retenir et difficile à deviner." }
  });

  function check(input, again) {
    var value = input.value;
    input.setCustomValidity(value !== "" && value.length < MIN ? t("passwordShort") : "");
    again.setCustomValidity(again.value !== value ? t("passwordMismatch") : "");
  }

  function enhance(id) {
    var input = $(id);
    if (!input || $(id + "-again")) { return; }
    var field = input.closest("label");
    var hint = el("p", { className: "hint", id: id + "-rule" }, t("passwordRule"));
    input.setAttribute("aria-describedby", hint.id);
    input.setAttribute("minlength", String(MIN));
    var again = el("input", { type: "password", id: id + "-again", autocomplete: "new-password" });
    var againField = el("label", { className: "field" }, el("span", null, t("passwordAgain")), again);
    var show = el("input", { type: "checkbox", id: id + "-show" });
    var showField = el("label", { className: "check" }, show, el("span", null, t("passwordShow")));
    field.parentNode.insertBefore(hint, field.nextSibling);
    hint.parentNode.insertBefore(againField, hint.nextSibling);
    againField.parentNode.insertBefore(showField, againField.nextSibling);
    show.addEventListener("change", function () { input.type = again.type = show.checked ? "text" : "password"; });
    input.addEventListener("input", function () { check(input, again); });
    again.addEventListener("input", function () { check(input, again); });
    // The page empties the field itself (another user chosen): the second field follows.
    new MutationObserver(function () { check(input, again); }).observe(input, { attributes: true, attributeFilter: ["placeholder"] });
    check(input, again);
  }

  function clear(id) {
    var again = $(id + "-again");
    if (again) { again.value = ""; check($(id), again); }
  }

  ["setup-password", "f-password"].forEach(enhance);
  return { enhance: enhance, clear: clear, min: MIN };
})();
