"""Raw SOAP 1.1 exchanges with the administration service of a running marlox-server: request
envelopes written byte for byte (RPC style, SOAP encoding) and answers parsed into elements.
Shared by the whole-program administration tests. Only the Python 3 standard library is used."""

import xml.etree.ElementTree as ET

from marlox_harness import COOKIE_LINE, HttpClient

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"
SOAP_ENC = "http://schemas.xmlsoap.org/soap/encoding/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XSD = "http://www.w3.org/2001/XMLSchema"
NS = "/mxserver.wsdl"
XSI_TYPE = "{%s}type" % XSI


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def value(name, data):
    """One child element with its xsi:type: an int or a str."""
    if isinstance(data, int):
        return '<%s xsi:type="xsd:int">%d</%s>' % (name, data, name)
    return '<%s xsi:type="xsd:string">%s</%s>' % (name, escape(data), name)


def userinfo(displayname, defaultuser, username, password, userid=0, haspassword=0):
    return ('<info xsi:type="ns:userinfo">' + value("userid", userid) + value("displayname", displayname)
            + value("defaultuser", defaultuser) + value("username", username)
            + value("haspassword", haspassword) + value("password", password) + "</info>")


def rights_array(items, positions=False):
    """The rights as a SOAP-encoded int array of 15 items (items: list of ints, or with positions
    a dict position -> int written with SOAP-ENC:position)."""
    out = '<rights xsi:type="SOAP-ENC:Array" SOAP-ENC:arrayType="xsd:int[15]">'
    if positions:
        for position, item in sorted(items.items()):
            out += '<item xsi:type="xsd:int" SOAP-ENC:position="[%d]">%d</item>' % (position, item)
    else:
        for item in items:
            out += '<item xsi:type="xsd:int">%d</item>' % item
    return out + "</rights>"


def completefileinfo(realpath, rights, inherit_rights, inherited_real_path=0, positions=False):
    return ('<fileinfo xsi:type="ns:completefileinfo">' + value("name", "") + value("realpath", realpath)
            + value("filetype", 1) + rights_array(rights, positions) + value("inheritRights", inherit_rights)
            + value("inheritedRealPath", inherited_real_path) + "</fileinfo>")


def serversettings(port, require_auth=0, require_local=1, password=""):
    return ('<settings xsi:type="ns:serversettings">' + value("adminPassword", password)
            + value("connectedToInternet", 0) + value("isIGDPresent", 0) + value("portRedirected", 0)
            + value("adminPort", port) + value("adminRequireHttpAuth", require_auth)
            + value("adminRequireLocalConnection", require_local) + "</settings>")


def envelope(operation, children=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:SOAP-ENC="%s" xmlns:xsi="%s" xmlns:xsd="%s" '
            'xmlns:ns="%s"><SOAP-ENV:Body SOAP-ENV:encodingStyle="%s"><ns:%s>%s</ns:%s></SOAP-ENV:Body>'
            '</SOAP-ENV:Envelope>' % (SOAP_ENV, SOAP_ENC, XSI, XSD, NS, SOAP_ENC, operation, children,
                                      operation)).encode("utf-8")


def soap_request(operation, children="", headers=()):
    body = envelope(operation, children)
    lines = ["POST / HTTP/1.1", "Host: 127.0.0.1:3334", "Content-Type: text/xml; charset=utf-8",
             'SOAPAction: ""', "Content-Length: %d" % len(body)] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


class Answer:
    """A SOAP answer: HTTP status and headers, and the body's first element (the response element,
    or SOAP-ENV:Fault)."""

    def __init__(self, response):
        self.status = response.status
        self.headers = response.headers
        self.head = response.head
        self.raw = response.body
        self.element = None
        if response.body:
            root = ET.fromstring(response.body)
            body = root.find("{%s}Body" % SOAP_ENV)
            self.body = body
            self.element = list(body)[0] if body is not None and len(body) else None

    def cookie(self):
        match = COOKIE_LINE.search(self.head)
        return match.group(1).decode() if match else None

    @property
    def tag(self):
        return self.element.tag if self.element is not None else None

    def is_fault(self):
        return self.tag == "{%s}Fault" % SOAP_ENV


def child(element, name):
    """The unqualified child name, which must exist exactly once."""
    found = element.findall(name)
    if len(found) != 1:
        raise AssertionError("expected one <%s> in %s, found %d" % (name, ET.tostring(element), len(found)))
    return found[0]


def typed(element, name, xsd_type):
    """The text of the unqualified child name, after checking its xsi:type."""
    item = child(element, name)
    if item.get(XSI_TYPE) != xsd_type:
        raise AssertionError("<%s> has xsi:type %r, not %r" % (name, item.get(XSI_TYPE), xsd_type))
    return item.text or ""


def int_of(element, name):
    return int(typed(element, name, "xsd:int"))


def str_of(element, name):
    return typed(element, name, "xsd:string")


def names(element):
    """The tags of the children, in order."""
    return [item.tag for item in element]


USERINFO_ELEMENTS = ["userid", "displayname", "defaultuser", "username", "haspassword", "password"]
FILEINFO_ELEMENTS = ["name", "filetype"]
COMPLETEFILEINFO_ELEMENTS = ["name", "realpath", "filetype", "rights", "inheritRights", "inheritedRealPath"]
SERVERSETTINGS_ELEMENTS = ["adminPassword", "connectedToInternet", "isIGDPresent", "portRedirected", "adminPort",
                           "adminRequireHttpAuth", "adminRequireLocalConnection"]


def users_of(answer):
    """ns:ListUsersResponse -> list of dicts, every element checked in wire order with its type."""
    assert answer.tag == "{%s}ListUsersResponse" % NS, answer.raw
    result = child(answer.element, "return")
    assert result.get(XSI_TYPE) == "ns:userlist", answer.raw
    users = []
    for info in result:
        assert info.tag == "users" and info.get(XSI_TYPE) == "ns:userinfo", answer.raw
        assert names(info) == USERINFO_ELEMENTS, answer.raw
        users.append({"userid": int_of(info, "userid"), "displayname": str_of(info, "displayname"),
                      "defaultuser": int_of(info, "defaultuser"), "username": str_of(info, "username"),
                      "haspassword": int_of(info, "haspassword"), "password": str_of(info, "password")})
    return users


def listing_of(answer, tag="filelisting"):
    """ns:filelisting -> list of (name, filetype)."""
    assert answer.tag == "{%s}%s" % (NS, tag), answer.raw
    entries = []
    for item in answer.element:
        assert item.tag == "listing" and item.get(XSI_TYPE) == "ns:fileinfo", answer.raw
        assert names(item) == FILEINFO_ELEMENTS, answer.raw
        entries.append((str_of(item, "name"), int_of(item, "filetype")))
    return entries


def complete_listing_of(answer):
    """ns:completefilelisting -> list of dicts."""
    assert answer.tag == "{%s}completefilelisting" % NS, answer.raw
    entries = []
    for item in answer.element:
        assert item.tag == "listing" and item.get(XSI_TYPE) == "ns:completefileinfo", answer.raw
        # followLinks and deleteWithoutTrash come last, each only for a mapping that has it on.
        optional = names(item)[len(COMPLETEFILEINFO_ELEMENTS):]
        assert names(item)[:len(COMPLETEFILEINFO_ELEMENTS)] == COMPLETEFILEINFO_ELEMENTS, answer.raw
        assert optional in ([], ["followLinks"], ["deleteWithoutTrash"], ["followLinks", "deleteWithoutTrash"]), \
            answer.raw
        rights = child(item, "rights")
        assert rights.get("{%s}arrayType" % SOAP_ENC) == "xsd:int[15]", answer.raw
        items = list(rights)
        assert [i.tag for i in items] == ["item"] * 15, answer.raw
        assert all(i.get(XSI_TYPE) == "xsd:int" for i in items), answer.raw
        entries.append({"name": str_of(item, "name"), "realpath": str_of(item, "realpath"),
                        "filetype": int_of(item, "filetype"), "rights": [int(i.text) for i in items],
                        "inheritRights": int_of(item, "inheritRights"),
                        "inheritedRealPath": int_of(item, "inheritedRealPath"),
                        "followLinks": int_of(item, "followLinks") if item.findall("followLinks") else None,
                        "deleteWithoutTrash": (int_of(item, "deleteWithoutTrash")
                                               if item.findall("deleteWithoutTrash") else None)})
    return entries


def result_of(answer, operation):
    """The xsd:int result of ns:<operation>Response, its only child."""
    assert answer.status == 200, (answer.status, answer.raw)
    assert answer.tag == "{%s}%sResponse" % (NS, operation), answer.raw
    assert names(answer.element) == ["result"], answer.raw
    assert answer.element.get("{%s}encodingStyle" % SOAP_ENV) in (None, SOAP_ENC)
    return int_of(answer.element, "result")


class Client(HttpClient):
    """The harness client with the session cookie it was given or last received, and SOAP
    calls."""

    def __init__(self, run, source="127.0.0.1", port=3334, timeout=20.0, cookie=None):
        super().__init__(run, source, port, timeout)
        self.cookie = cookie

    def cookie_lines(self):
        return ["Cookie: session=%s" % self.cookie] if self.cookie else []

    def call(self, operation, children="", headers=()):
        """One SOAP request on this connection; the session cookie is sent when one is known."""
        answer = Answer(self.exchange(soap_request(operation, children, list(headers) + self.cookie_lines())))
        self.cookie = answer.cookie() or self.cookie
        return answer

    def get(self, target, headers=(), method="GET"):
        return super().get(target, list(headers) + self.cookie_lines(), method)
