// HTTPS explained. The browsing page of a visitor from another machine on plain HTTP, where the
// same port offers HTTPS (the server writes 1 into <meta name="marlox-secure-offer">), shows a
// discreet "Use the secure address" link to the same place over https://. The administration
// page says what visitors see on their first secure visit, shows the certificate's fingerprint
// as a QR code too, and what "Send visitors to the secure address" does.
"use strict";

var MXHttps = (function () {
  var t = MX.t, el = MX.el;

  MX.addTexts({
    en: {
      useSecure: "Use the secure address",
      useSecureTitle: "On this address your password crosses the network in clear; the secure address protects it.",
      httpsFirstVisit: "HTTPS is on, on the same port: visitors may open https:// instead of http:// in front of the same address. The first time, their browser warns that it does not know this server's certificate (the server made it itself); they can check that the fingerprint it shows is the one below, then go on, and the browser remembers it.",
      fingerprintQr: "QR code of the fingerprint, to compare it on a phone",
      redirectHttpsHint: "Visitors from other computers who open a plain http:// address are sent on to the https:// one, so that their passwords never cross the network in clear; visitors on this computer keep the plain address."
    },
    fr: {
      useSecure: "Utiliser l'adresse sécurisée",
      useSecureTitle: "Sur cette adresse, votre mot de passe circule en clair sur le réseau ; l'adresse sécurisée le protège.",
      httpsFirstVisit: "HTTPS est actif, sur le même port : les visiteurs peuvent ouvrir https:// au lieu de http:// devant la même adresse. La première fois, leur navigateur prévient qu'il ne connaît pas le certificat de ce serveur (le serveur l'a créé lui-même) ; ils peuvent vérifier que l'empreinte affichée est celle ci-dessous, puis continuer, et le navigateur s'en souvient.",
      fingerprintQr: "Code QR de l'empreinte, pour la comparer sur un téléphone",
      redirectHttpsHint: "Les visiteurs d'autres ordinateurs qui ouvrent une adresse http:// sont envoyés vers l'adresse https://, pour que leurs mots de passe ne circulent jamais en clair ; les visiteurs de cet ordinateur gardent l'adresse simple."
    }
  });

  function secureAddress() {
    return "https://" + window.location.host + window.location.pathname + window.location.search + window.location.hash;
  }

  // The browsing page: the link in the header bar, kept up to date with the folder (the hash).
  function offerSecure() {
    var meta = document.querySelector('meta[name="marlox-secure-offer"]');
    if (!meta || meta.getAttribute("content") !== "1" || window.location.protocol !== "http:") { return; }
    var link = el("a", { id: "use-secure", className: "secure-offer", href: secureAddress(), title: t("useSecureTitle") },
      t("useSecure"));
    var who = MX.$("who");
    who.parentNode.insertBefore(link, who);
    window.addEventListener("hashchange", function () { link.href = secureAddress(); });
  }

  // The administration page's HTTPS block, once the fingerprint is known.
  function explain(fingerprint) {
    var box = MX.$("https");
    if (!box) { return; }
    if (MX.$("fingerprint-qr")) { MX.$("fingerprint-qr").src = "/?action=qr&text=" + encodeURIComponent(fingerprint); return; }
    var list = box.querySelector("dl");
    box.insertBefore(el("p", { id: "https-explain", className: "hint" }, t("httpsFirstVisit")), list);
    var img = el("img", { id: "fingerprint-qr", className: "qr", alt: t("fingerprintQr"), width: 160, height: 160,
      src: "/?action=qr&text=" + encodeURIComponent(fingerprint) });
    list.parentNode.insertBefore(img, list.nextSibling);
    var redirect = MX.$("s-https-redirect").closest("label");
    redirect.parentNode.insertBefore(el("p", { id: "https-redirect-hint", className: "hint" }, t("redirectHttpsHint")),
      redirect.nextSibling);
  }

  if (document.querySelector('meta[name="marlox-secure-offer"]')) { offerSecure(); }

  return { explain: explain, secureAddress: secureAddress };
})();
