// SOAP client of the Marlox administration service, shared by the browsing and the
// administration pages. The service speaks SOAP 1.1 in RPC style with SOAP encoding: the
// operation element is "ns:<Operation>" in the namespace "/mxserver.wsdl", its children are
// unqualified and every value carries an xsi:type.
//
// A page names the server's address in <meta name="marlox-server" content="...">; the server
// writes the address (the Host header the browser sent) into the page when it serves it.
"use strict";

var MarloxSoap = (function () {
  var ENV_NS = "http://schemas.xmlsoap.org/soap/envelope/";
  var ENC_NS = "http://schemas.xmlsoap.org/soap/encoding/";
  var XSI_NS = "http://www.w3.org/2001/XMLSchema-instance";
  var SERVICE_NS = "/mxserver.wsdl";

  // A host name or an address, with an optional port: what a Host header may hold.
  var HOST_PATTERN = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._~%-]+)(:[0-9]{1,5})?$/;

  // Characters XML 1.0 cannot carry, even as character references.
  var FORBIDDEN_XML = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/;

  // An error of a request, classified so that the pages say what happened. kind:
  //   "unreachable" (no answer: the server is stopped or out of reach), "offline" (the same
  //   while the browser knows it has no network), "auth" (the server asks to sign in, or the
  //   service has no user for this request: code "sign-in"), "noaccount" (the service says no
  //   account is set up yet), "refused" (403), "throttled" (429; retryAfter in seconds),
  //   "server" (a 5xx that is not the service's answer), "fault" (the service refused the
  //   request), "http" (another status), "format" (an answer that is not a SOAP message),
  //   "input" (a value that cannot be sent). code: the fault's detail, when it has one.
  function SoapError(kind, message, status, code, retryAfter) {
    this.name = "SoapError";
    this.kind = kind;
    this.message = message;
    this.status = status || 0;
    this.code = code || "";
    this.retryAfter = retryAfter || 0;
  }
  SoapError.prototype = Object.create(Error.prototype);
  SoapError.prototype.constructor = SoapError;

  // The service address: <scheme>://<server address>/, with the page's own scheme (a page
  // served over HTTPS calls over HTTPS; a plain call from it would be refused as a cross-origin
  // request, and would carry the password in clear). When the page was fetched as a plain file
  // (the field left as it stands) or holds anything but a host, the page's own origin is used.
  function serverAddress() {
    var meta = document.querySelector('meta[name="marlox-server"]');
    var value = meta ? meta.getAttribute("content") : "";
    if (value && HOST_PATTERN.test(value)) {
      return value;
    }
    return window.location.host;
  }

  function endpoint() {
    return (window.location.protocol === "https:" ? "https://" : "http://") + serverAddress() + "/";
  }

  function escapeXml(text) {
    text = String(text);
    if (FORBIDDEN_XML.test(text)) {
      throw new SoapError("input", "The text contains control characters that cannot be sent.");
    }
    return text
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&apos;")
      .replace(/\r/g, "&#13;");
  }

  // Values of a request:
  //   MarloxSoap.int(n), MarloxSoap.string(s),
  //   MarloxSoap.struct("ns:userinfo", [[name, value], ...]),
  //   MarloxSoap.intArray([n, ...]) (a SOAP-encoded array of xsd:int, items named "item").
  function intValue(n) {
    var v = Number(n);
    if (!Number.isInteger(v) || v < -2147483648 || v > 2147483647) {
      throw new SoapError("input", "Not a whole number: " + n);
    }
    return { type: "xsd:int", text: String(v) };
  }
  function stringValue(s) {
    return { type: "xsd:string", text: s === undefined || s === null ? "" : String(s) };
  }
  function structValue(type, members) {
    return { type: type, members: members };
  }
  function intArrayValue(items) {
    return { array: items.map(intValue) };
  }

  function serialize(name, value) {
    if (value.array) {
      var items = value.array.map(function (item) {
        return '<item xsi:type="xsd:int">' + item.text + "</item>";
      });
      return "<" + name + ' xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="xsd:int[' +
        value.array.length + ']">' + items.join("") + "</" + name + ">";
    }
    if (value.members) {
      return "<" + name + ' xsi:type="' + value.type + '">' +
        value.members.map(function (m) { return serialize(m[0], m[1]); }).join("") +
        "</" + name + ">";
    }
    return "<" + name + ' xsi:type="' + value.type + '">' + escapeXml(value.text) + "</" + name + ">";
  }

  function envelope(operation, params) {
    var body = (params || []).map(function (p) { return serialize(p[0], p[1]); }).join("");
    return '<?xml version="1.0" encoding="UTF-8"?>' +
      '<SOAP-ENV:Envelope xmlns:SOAP-ENV="' + ENV_NS + '" xmlns:SOAP-ENC="' + ENC_NS + '"' +
      ' xmlns:xsi="' + XSI_NS + '" xmlns:xsd="http://www.w3.org/2001/XMLSchema"' +
      ' xmlns:ns="' + SERVICE_NS + '">' +
      '<SOAP-ENV:Body SOAP-ENV:encodingStyle="' + ENC_NS + '">' +
      "<ns:" + operation + ">" + body + "</ns:" + operation + ">" +
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  }

  // --- Reading answers -------------------------------------------------------------------

  function elementChildren(el) {
    var out = [];
    for (var n = el.firstElementChild; n; n = n.nextElementSibling) {
      out.push(deref(n));
    }
    return out;
  }

  // SOAP encoding may send a value as a reference (href="#id") to an element elsewhere.
  function deref(el) {
    var href = el.getAttribute("href");
    if (href && href.charAt(0) === "#") {
      var all = el.ownerDocument.getElementsByTagName("*");
      for (var i = 0; i < all.length; i++) {
        if (all[i].getAttribute("id") === href.substring(1)) {
          return all[i];
        }
      }
    }
    return el;
  }

  // Every child element with the given (unqualified) name, in document order.
  function children(el, name) {
    return elementChildren(el).filter(function (c) { return c.localName === name; });
  }
  function child(el, name) {
    return children(el, name)[0] || null;
  }
  function text(el, name) {
    var c = child(el, name);
    return c ? c.textContent : "";
  }
  function int(el, name) {
    var v = parseInt(text(el, name), 10);
    return isNaN(v) ? 0 : v;
  }

  function parseAnswer(xmlText, status) {
    var doc = new DOMParser().parseFromString(xmlText, "text/xml");
    var bodies = doc.getElementsByTagNameNS(ENV_NS, "Body");
    if (doc.getElementsByTagName("parsererror").length > 0 || bodies.length === 0) {
      throw new SoapError("format", "The server's answer is not a SOAP message (HTTP " + status + ").",
        status);
    }
    var first = bodies[0].firstElementChild;
    if (!first) {
      throw new SoapError("format", "The server's answer is empty.", status);
    }
    if (first.namespaceURI === ENV_NS && first.localName === "Fault") {
      var message = text(first, "faultstring") || "The service refused the request.";
      var detail = text(first, "detail");
      var kind = detail === "no-account" ? "noaccount" : detail === "sign-in" ? "auth" : "fault";
      throw new SoapError(kind, detail ? message + " (" + detail + ")" : message, status, detail);
    }
    return first;
  }

  // The error of a request that got no answer: the browser knows whether it is offline.
  function unreachable() {
    return navigator.onLine === false ?
      new SoapError("offline", "There is no network connection.") :
      new SoapError("unreachable", "The server could not be reached.");
  }

  // Posts one request to the service; resolves with {status, text} for the service's own
  // answers (200, and 500 with a fault), rejects with a classified SoapError otherwise.
  function post(request) {
    return fetch(endpoint(), {
      method: "POST",
      headers: { "Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""' },
      body: request,
      credentials: "same-origin",
      cache: "no-store"
    }).then(function (response) {
      var status = response.status;
      if (status === 401) {
        throw new SoapError("auth", "The server asks you to sign in.", 401);
      }
      if (status === 429) {
        var wait = parseInt(response.headers.get("Retry-After") || "", 10);
        throw new SoapError("throttled", "Too many attempts.", 429, "", isNaN(wait) || wait < 1 ? 1 : wait);
      }
      return response.text().then(function (answer) {
        if (status === 200 || (status === 500 && answer.indexOf(ENV_NS) >= 0)) {
          return { status: status, text: answer };
        }
        if (status === 403) {
          throw new SoapError("refused", "The server refused the request.", 403);
        }
        throw new SoapError(status >= 500 ? "server" : "http", "The server answered HTTP " + status + ".", status);
      }, function () {
        throw unreachable();
      });
    }, function () {
      throw unreachable();
    });
  }

  // Calls one operation; resolves with the response element (such as <ns:filelisting>).
  function call(operation, params) {
    var request;
    try {
      request = envelope(operation, params);
    } catch (e) {
      return Promise.reject(e);
    }
    return post(request).then(function (answer) {
      return parseAnswer(answer.text, answer.status);
    });
  }

  return {
    SoapError: SoapError,
    endpoint: endpoint,
    serverAddress: serverAddress,
    escapeXml: escapeXml,
    envelope: envelope,
    parseAnswer: parseAnswer,
    post: post,
    unreachable: unreachable,
    call: call,
    int: intValue,
    string: stringValue,
    struct: structValue,
    intArray: intArrayValue,
    children: children,
    child: child,
    text: text,
    intOf: int
  };
})();
