"""The administration scenario through a WSDL-driven SOAP client (suds, from Debian's
python3-suds): loads the service description from /?action=wsdl and calls every operation.
Run inside the server's network namespace; prints one JSON object with what it saw.
Usage: soap_client_scenario.py SHARE-FOLDER"""

import base64
import json
import sys

from suds.client import Client
from suds.plugin import MessagePlugin

BASE = "http://127.0.0.1:3334/"
share = sys.argv[1]
seen = {}


def plain(value):
    """suds objects as JSON-ready values."""
    if isinstance(value, list):
        return [plain(v) for v in value]
    if hasattr(value, "__keylist__"):
        return {key: plain(getattr(value, key)) for key in value.__keylist__}
    return value


class IntItems(MessagePlugin):
    """suds types the Python ints of an encoded array as xsd:long; the rights are xsd:int."""

    def marshalled(self, context):
        for element in context.envelope.branch():
            if element.name == "item":
                kind = element.get("xsi:type")
                if kind and kind.endswith(":long"):
                    element.set("xsi:type", kind[:-len("long")] + "int")


client = Client(BASE + "?action=wsdl", cache=None, plugins=[IntItems()])
service = client.service
seen["operations"] = sorted(method.name for method in client.wsdl.services[0].ports[0].methods.values())

# Users: the first is the anonymous default user; the second gets a name and a password.
seen["first"] = service.AddUser()
dana = service.AddUser()
seen["dana"] = dana
info = client.factory.create("ns:userinfo")
info.userid, info.displayname, info.defaultuser = 0, "Dana", 0
info.username, info.haspassword, info.password = "dana", 0, "danapw"
seen["ModifyUser"] = service.ModifyUser(dana, info)
extra = service.AddUser()
seen["DeleteUser"] = service.DeleteUser(extra)
seen["ListUsers"] = plain(service.ListUsers())
seen["SetUserAdmin"] = service.SetUserAdmin(dana, 1)
seen["GetUserAdmin"] = service.GetUserAdmin(dana)

# A mapped folder for Dana with inherited rights, and one removed again.
def fileinfo(realpath, inherit, items):
    entry = client.factory.create("ns:completefileinfo")
    entry.name, entry.realpath, entry.filetype = "", realpath, 1
    rights = client.factory.create("ns:Array15Ofint")
    rights.item = items
    entry.rights = rights
    entry.inheritRights, entry.inheritedRealPath = inherit, 0
    return entry


seen["AddFileSystemModification"] = service.AddFileSystemModification(dana, "/Docs", fileinfo("/" + share, 1, [0] * 15))
seen["AddFileSystemModification2"] = service.AddFileSystemModification(
    dana, "/Gone", fileinfo("/" + share, 0, [1] * 11 + [0] * 4))
seen["RemoveSystemModification"] = service.RemoveSystemModification(dana, "/Gone")
seen["GetCompleteFileListing"] = plain(service.GetCompleteFileListing(dana, "/"))
seen["GetSystemFileListing"] = plain(service.GetSystemFileListing("/" + share))

# Settings and addresses; the port stays.
seen["GetServerSettings"] = plain(service.GetServerSettings())
settings = client.factory.create("ns:serversettings")
settings.adminPassword, settings.connectedToInternet, settings.isIGDPresent = "", 0, 0
settings.portRedirected, settings.adminPort = 0, 3334
settings.adminRequireHttpAuth, settings.adminRequireLocalConnection = 0, 1
seen["SetServerSettings"] = service.SetServerSettings(settings)
seen["ListServerAddresses"] = plain(service.ListServerAddresses())
seen["RedirectCurrentPort"] = service.RedirectCurrentPort()
seen["SaveSettings"] = service.SaveSettings()

# The browsing operation as Dana, now that the edits are live.
credentials = base64.b64encode(b"dana:danapw").decode()
browser = Client(BASE + "?action=wsdl", cache=None, headers={"Authorization": "Basic " + credentials})
seen["GetFileListing"] = plain(browser.service.GetFileListing("/"))
seen["GetFolderDocs"] = plain(browser.service.GetFolder("/Docs"))
# Dana shares the folder with a password; the link is listed and its audit read.
seen["AddShareLink"] = plain(browser.service.AddShareLink("/Docs", "read", "linkpw", 0, 5))
seen["ListShareLinks"] = plain(browser.service.ListShareLinks(0))
seen["ModifyShareLink"] = browser.service.ModifyShareLink(seen["AddShareLink"]["id"], "read", "", 0, 0, 3)
seen["GetShareLinkAudit"] = plain(browser.service.GetShareLinkAudit(seen["AddShareLink"]["id"]))
seen["GetShareSetting"] = service.GetShareSetting()

print(json.dumps(seen))
