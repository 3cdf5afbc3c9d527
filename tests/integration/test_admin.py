"""Whole-program tests of the administration SOAP service: raw SOAP 1.1 envelopes sent to the real
server under unshare -n (RedirectIfIGD=0), answers checked element by element.
Usage: test_admin.py PATH-OF-marlox-server [unittest options]."""

import os
import shutil
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from admin_soap import (  # noqa: E402
    NS, SERVERSETTINGS_ELEMENTS, Client, complete_listing_of, completefileinfo, int_of, listing_of,
    names, result_of, serversettings, soap_request, str_of, userinfo, users_of, value)
from marlox_harness import (basic, md5, password_digest_matches, stored_password, ServerTestCase, config_text,  # noqa: E402
                            main, user_section)

SERVER = None

# Rights by index: file_exists, file_read, file_delete, file_append, file_write, file_show,
# directory_create, directory_delete, directory_list, directory_access, file_create.
ROOT_RIGHTS = [1, 1, 0, 0, 0, 1, 0, 0, 1, 1, 0]


def host(path):
    """A host path as clients send it: one slash of their own before it."""
    return "/" + path


class AdminTest(ServerTestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="marlox-admin-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.share = os.path.join(self.root, "share")
        os.makedirs(os.path.join(self.share, "sub"))
        with open(os.path.join(self.share, "file.txt"), "wb") as out:
            out.write(b"shared file")
        with open(os.path.join(self.share, "b.bin"), "wb") as out:
            out.write(b"\x00\x01")

    def start(self, sections=(), listener=()):
        sections = list(sections) + [("HTTPListener", [("RedirectIfIGD", 0)] + list(listener))]
        return self.start_server(SERVER, config_text(sections))

    def client(self, run, source="127.0.0.1", port=3334, cookie=None):
        client = Client(run, source, port, cookie=cookie)
        self.addCleanup(client.close)
        return client

    def curl(self, run, *args):
        return run.run_in_netns(["curl", "-s", "-S", "--max-time", "30"] + list(args))

    def assert_fault_and_closed(self, client, answer):
        self.assertEqual(answer.status, 500, answer.raw)
        self.assertTrue(answer.is_fault(), answer.raw)
        self.assertEqual(names(answer.element)[:2], ["faultcode", "faultstring"], answer.raw)
        self.assertTrue(client.closed(), "the connection stays open after a fault")

    def port_open(self, run, port):
        try:
            run.connect(port, timeout=2.0).close()
            return True
        except OSError:
            return False

    def ann(self, mappings=()):
        return user_section("Ann", "ann", md5("pass"), admin=1, mappings=mappings)


class UsersTest(AdminTest):
    def test_add_user_on_empty_directory_makes_the_anonymous_default_user(self):
        run = self.start()
        client = self.client(run)
        first = result_of(client.call("AddUser"), "AddUser")
        second = result_of(client.call("AddUser"), "AddUser")
        self.assertNotEqual(first, second)
        users = users_of(client.call("ListUsers"))
        self.assertEqual([u["userid"] for u in users], sorted([first, second]))
        by_id = {u["userid"]: u for u in users}
        self.assertEqual(by_id[first], {"userid": first, "displayname": "New User", "defaultuser": 1,
                                        "username": "", "haspassword": 0, "password": ""})
        self.assertEqual(by_id[second]["displayname"], "New User")
        self.assertEqual(by_id[second]["defaultuser"], 0)

    def test_modify_user_with_defaultuser_one_then_zero(self):
        run = self.start()
        client = self.client(run)
        first = result_of(client.call("AddUser"), "AddUser")
        second = result_of(client.call("AddUser"), "AddUser")
        self.assertEqual(result_of(client.call("ModifyUser", value("userid", second) + userinfo(
            "Guest", 1, "guest", "secret")), "ModifyUser"), 0)
        users = {u["userid"]: u for u in users_of(client.call("ListUsers"))}
        # A default user has neither name nor password; the former default user is not default.
        self.assertEqual(users[second], {"userid": second, "displayname": "Guest", "defaultuser": 1,
                                         "username": "", "haspassword": 0, "password": ""})
        self.assertEqual(users[first]["defaultuser"], 0)

        # A name without a password is refused: such an account could not sign in.
        refused = client.call("ModifyUser", value("userid", second) + userinfo("Guest 2", 0, "guest", ""))
        self.assertTrue(refused.is_fault())
        self.assertIn(b"a user with a user name needs a password", refused.raw)
        client = self.client(run, cookie=client.cookie)  # a fault ends its connection
        self.assertEqual(result_of(client.call("ModifyUser", value("userid", second) + userinfo(
            "Guest 2", 0, "guest", "guestpw")), "ModifyUser"), 0)
        users = {u["userid"]: u for u in users_of(client.call("ListUsers"))}
        self.assertEqual([u["defaultuser"] for u in users.values()], [0, 0])
        self.assertEqual((users[second]["displayname"], users[second]["username"]), ("Guest 2", "guest"))

        # Saved: the named user signs in with the password given by the service.
        self.assertEqual(result_of(client.call("ModifyUser", value("userid", first) + userinfo(
            "Bob", 0, "bob", "bobpw")), "ModifyUser"), 0)
        self.assertEqual(result_of(client.call("SaveSettings"), "SaveSettings"), 0)
        config = run.read_config().decode("utf-8-sig")
        self.assertIn("[USER=Bob]", config)
        self.assertTrue(password_digest_matches(stored_password(config, "USER=Bob"), "bobpw"), config)
        self.assertNotIn("bobpw", config)

    def test_list_users_in_ascending_id_order_without_passwords(self):
        run = self.start([self.ann(), user_section("Carl", "carl", md5("x")),
                          user_section("Bea", "bea", md5("y"))])
        client = self.client(run)
        users = users_of(client.call("ListUsers"))
        self.assertEqual(len(users), 3)
        ids = [u["userid"] for u in users]
        self.assertEqual(ids, sorted(ids))
        # Ids ascend in file order at load.
        self.assertEqual([u["displayname"] for u in users], ["Ann", "Carl", "Bea"])
        self.assertEqual({(u["haspassword"], u["password"]) for u in users}, {(0, "")})

    def test_unknown_userid_gives_a_fault_and_ends_the_connection(self):
        run = self.start([self.ann()])
        probe = self.client(run)
        known = {u["userid"] for u in users_of(probe.call("ListUsers"))}
        unknown = next(i for i in range(1, 40000) if i not in known)
        calls = [
            ("DeleteUser", value("userid", unknown)),
            ("ModifyUser", value("userid", unknown) + userinfo("X", 0, "x", "")),
            ("GetCompleteFileListing", value("userid", unknown) + value("path", "/")),
            ("AddFileSystemModification", value("userid", unknown) + value("path", "/X")
             + completefileinfo(host(self.share), [1] * 15, 1)),
            ("RemoveSystemModification", value("userid", unknown) + value("path", "/X")),
        ]
        for operation, children in calls:
            with self.subTest(operation=operation):
                client = self.client(run)
                self.assert_fault_and_closed(client, client.call(operation, children))
        # Nothing changed.
        self.assertEqual(len(users_of(self.client(run).call("ListUsers"))), 1)

    def test_get_file_listing_without_any_user_is_a_fault(self):
        run = self.start()
        client = self.client(run)
        self.assert_fault_and_closed(client, client.call("GetFileListing", value("path", "/")))

    def test_unknown_operation_gives_a_fault_and_ends_the_connection(self):
        run = self.start()
        client = self.client(run)
        self.assert_fault_and_closed(client, client.call("NoSuchOperation"))

    def test_two_requests_on_one_keep_alive_connection(self):
        run = self.start()
        client = self.client(run)
        first = client.call("AddUser")
        self.assertEqual(first.headers.get("connection"), "keep-alive")
        self.assertEqual(int(first.headers["content-length"]), len(first.raw))
        result_of(first, "AddUser")
        self.assertEqual(len(users_of(client.call("ListUsers"))), 1)
        # And an ordinary request after them on the same connection.
        self.assertEqual(client.get("/?action=check_connection").body, b"Connection OK")

    def test_a_chunked_request_then_a_pipelined_one(self):
        run = self.start()
        client = self.client(run)
        head, body = soap_request("ListUsers").split(b"\r\n\r\n", 1)
        head = b"\r\n".join(b"Transfer-Encoding: chunked" if line.startswith(b"Content-Length:") else line
                            for line in head.split(b"\r\n"))
        chunks = b"".join(b"%x;n=1\r\n%s\r\n" % (len(body[at:at + 100]), body[at:at + 100])
                          for at in range(0, len(body), 100))
        client.send(head + b"\r\n\r\n" + chunks + b"0\r\nX-Trailer: t\r\n\r\n" +
                    b"GET /?action=check_connection HTTP/1.1\r\nHost: 127.0.0.1:3334\r\n\r\n")
        answer = client.response()
        self.assertEqual((answer.status, answer.headers.get("connection")), (200, "keep-alive"), answer.body)
        self.assertIn(b"ListUsersResponse", answer.body)
        self.assertEqual(client.response().body, b"Connection OK")
        # A client that waits for 100 Continue gets it from the connection, once, and then the
        # answer alone (chunked or not).
        for request in (head + b"\r\nExpect: 100-continue\r\n\r\n",
                        soap_request("ListUsers", headers=["Expect: 100-continue"])):
            head_part, rest = request.split(b"\r\n\r\n", 1)
            client.send(head_part + b"\r\n\r\n")
            status, _, _ = client.head()
            self.assertEqual(status, 100)
            client.send(rest or chunks + b"0\r\n\r\n")
            answer = client.response()
            self.assertEqual(answer.status, 200, answer.body)
            self.assertIn(b"ListUsersResponse", answer.body)
            self.assertNotIn(b"100 Continue", answer.body)


class MappingTest(AdminTest):
    def ann_id(self, client):
        return users_of(client.call("ListUsers"))[0]["userid"]

    def test_mappings_with_explicit_and_inherited_rights_and_complete_listings(self):
        run = self.start([self.ann()])
        client = self.client(run)
        ann = self.ann_id(client)
        # inheritRights 0: items 0..10 give the rights (items 11..14 ignored).
        explicit = [1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1]
        self.assertEqual(result_of(client.call("AddFileSystemModification", value("userid", ann)
                                               + value("path", "/Explicit")
                                               + completefileinfo(host(self.share), explicit, 0)),
                                   "AddFileSystemModification"), 0)
        # inheritRights 1: the items are ignored.
        self.assertEqual(result_of(client.call("AddFileSystemModification", value("userid", ann)
                                               + value("path", "/Inherited")
                                               + completefileinfo(host(self.share), [1] * 15, 1)),
                                   "AddFileSystemModification"), 0)
        # Positions given with SOAP-ENC:position, the others missing: count as 0.
        self.assertEqual(result_of(client.call("AddFileSystemModification", value("userid", ann)
                                               + value("path", "/Positioned")
                                               + completefileinfo(host(self.share), {1: 1, 9: 1}, 0,
                                                                  positions=True)),
                                   "AddFileSystemModification"), 0)
        # All items 0: every right explicitly denied.
        self.assertEqual(result_of(client.call("AddFileSystemModification", value("userid", ann)
                                               + value("path", "/Denied")
                                               + completefileinfo(host(self.share), [0] * 15, 0)),
                                   "AddFileSystemModification"), 0)

        root = complete_listing_of(client.call("GetCompleteFileListing", value("userid", ann) + value("path", "")))
        self.assertEqual(len(root), 1)
        self.assertEqual(root[0]["name"], "")
        self.assertEqual((root[0]["realpath"], root[0]["filetype"], root[0]["inheritRights"]), ("", 1, 0))
        self.assertEqual(root[0]["rights"], ROOT_RIGHTS + [0] * 4)

        top = {e["name"]: e for e in complete_listing_of(
            client.call("GetCompleteFileListing", value("userid", ann) + value("path", "/")))}
        self.assertEqual(sorted(top), ["Denied", "Explicit", "Inherited", "Positioned"])
        self.assertEqual(list(top), sorted(top))
        self.assertEqual(top["Explicit"]["rights"], explicit[:11] + [0] * 4)
        self.assertEqual((top["Explicit"]["inheritRights"], top["Explicit"]["inheritedRealPath"]), (0, 0))
        self.assertEqual(top["Explicit"]["realpath"], self.share)
        self.assertEqual(top["Explicit"]["filetype"], 1)
        # Inherited rights take the root's values.
        self.assertEqual(top["Inherited"]["rights"], ROOT_RIGHTS + [0] * 4)
        self.assertEqual(top["Inherited"]["inheritRights"], 1)
        expected = [0] * 15
        expected[1] = expected[9] = 1
        self.assertEqual(top["Positioned"]["rights"], expected)
        self.assertEqual((top["Denied"]["rights"], top["Denied"]["inheritRights"]), ([0] * 15, 0))

        # The real folder below a mapping.
        inside = complete_listing_of(client.call("GetCompleteFileListing", value("userid", ann)
                                                 + value("path", "/Explicit")))
        self.assertEqual([(e["name"], e["filetype"]) for e in inside],
                         [("b.bin", 0), ("file.txt", 0), ("sub", 1)])

        # Removal of one mapping, and of a path that is not mapped.
        self.assertEqual(result_of(client.call("RemoveSystemModification", value("userid", ann)
                                               + value("path", "/Denied")), "RemoveSystemModification"), 0)
        self.assertEqual(result_of(client.call("RemoveSystemModification", value("userid", ann)
                                               + value("path", "/Nowhere")), "RemoveSystemModification"), 0)
        top = [e["name"] for e in complete_listing_of(
            client.call("GetCompleteFileListing", value("userid", ann) + value("path", "/")))]
        self.assertEqual(top, ["Explicit", "Inherited", "Positioned"])

    def test_all_eleven_rights_survive_a_save_and_a_restart(self):
        run = self.start([self.ann()], listener=[("AdminRequireHttpAuth", 0)])
        client = self.client(run)
        ann = self.ann_id(client)
        custom = [0, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1]
        result_of(client.call("AddFileSystemModification", value("userid", ann) + value("path", "/Custom")
                              + completefileinfo(host(self.share), custom + [0] * 4, 0)), "AddFileSystemModification")
        self.assertEqual(result_of(client.call("SaveSettings"), "SaveSettings"), 0)
        config = run.read_config()
        self.assertEqual(run.stop(), 0, run.output())

        again = self.start_server(SERVER, config)
        client = self.client(again)
        ann = self.ann_id(client)
        top = {e["name"]: e for e in complete_listing_of(
            client.call("GetCompleteFileListing", value("userid", ann) + value("path", "/")))}
        self.assertEqual((top["Custom"]["rights"], top["Custom"]["inheritRights"]), (custom + [0] * 4, 0))
        root = complete_listing_of(client.call("GetCompleteFileListing", value("userid", ann) + value("path", "")))
        self.assertEqual(root[0]["rights"], ROOT_RIGHTS + [0] * 4)

    def test_follow_links_is_optional_and_survives_a_save_and_a_restart(self):
        run = self.start([self.ann()], listener=[("AdminRequireHttpAuth", 0)])
        client = self.client(run)
        ann = self.ann_id(client)
        for path, follow in (("/Follows", "<followLinks>1</followLinks>"), ("/Plain", "")):
            info = completefileinfo(host(self.share), [1] * 15, 1).replace("</fileinfo>", follow + "</fileinfo>")
            result_of(client.call("AddFileSystemModification", value("userid", ann) + value("path", path) + info),
                      "AddFileSystemModification")
        self.assertEqual(result_of(client.call("SaveSettings"), "SaveSettings"), 0)
        config = run.read_config()
        self.assertEqual(config.count(b"FSysMod_FollowLinks_"), 1, config)
        self.assertEqual(run.stop(), 0, run.output())

        again = self.start_server(SERVER, config)
        client = self.client(again)
        top = {e["name"]: e for e in complete_listing_of(
            client.call("GetCompleteFileListing", value("userid", self.ann_id(client)) + value("path", "/")))}
        self.assertEqual((top["Follows"]["followLinks"], top["Plain"]["followLinks"]), (1, None))

    def test_delete_without_trash_is_optional_and_survives_a_save_and_a_restart(self):
        run = self.start([self.ann()], listener=[("AdminRequireHttpAuth", 0)])
        client = self.client(run)
        ann = self.ann_id(client)
        for path, setting in (("/Follows", "<deleteWithoutTrash>1</deleteWithoutTrash>"), ("/Plain", "")):
            info = completefileinfo(host(self.share), [1] * 15, 1).replace("</fileinfo>", setting + "</fileinfo>")
            result_of(client.call("AddFileSystemModification", value("userid", ann) + value("path", path) + info),
                      "AddFileSystemModification")
        self.assertEqual(result_of(client.call("SaveSettings"), "SaveSettings"), 0)
        config = run.read_config()
        self.assertEqual(config.count(b"FSysMod_DeleteWithoutTrash_"), 1, config)
        self.assertEqual(run.stop(), 0, run.output())

        again = self.start_server(SERVER, config)
        client = self.client(again)
        top = {e["name"]: e for e in complete_listing_of(
            client.call("GetCompleteFileListing", value("userid", self.ann_id(client)) + value("path", "/")))}
        self.assertEqual((top["Follows"]["deleteWithoutTrash"], top["Plain"]["deleteWithoutTrash"],
                          top["Follows"]["followLinks"]), (1, None, None))

    def test_the_administration_page_is_given_the_right_names_by_index(self):
        run = self.start([self.ann()], listener=[("AdminRequireHttpAuth", 0)])
        page = self.curl(run, "-u", "ann:pass", "http://127.0.0.1:3334/?action=admin").stdout.decode("utf-8")
        names = ("file_exists,file_read,file_delete,file_append,file_write,file_show,directory_create,"
                 "directory_delete,directory_list,directory_access,file_create")
        self.assertIn('<meta name="marlox-rights" content="%s">' % names, page)

    def test_edits_are_invisible_until_saved_then_live_and_written(self):
        run = self.start([self.ann([{"path": "/Old", "real_path": self.share, "inherit": 0,
                                     "directory_access": True}])],
                         listener=[("AdminRequireHttpAuth", 0)])
        client = self.client(run)
        ann = self.ann_id(client)
        result_of(client.call("AddFileSystemModification", value("userid", ann) + value("path", "/New")
                              + completefileinfo(host(self.share), [1] * 15, 1)), "AddFileSystemModification")
        result_of(client.call("ModifyUser", value("userid", ann) + userinfo("Ann", 0, "ann", "newpass")),
                  "ModifyUser")

        def listing(password):
            browser = self.client(run)
            return listing_of(browser.call("GetFileListing", value("path", "/"), headers=[basic("ann", password)]))

        url = "http://127.0.0.1:3334/New/file.txt"
        self.assertEqual(listing("pass"), [("Old", 1)])
        self.assertEqual(self.curl(run, "-o", "/dev/null", "-w", "%{http_code}", "-u", "ann:pass", url).stdout,
                         b"404")
        config_before = run.read_config()
        self.assertNotIn(b"/New", config_before)

        self.assertEqual(result_of(client.call("SaveSettings"), "SaveSettings"), 0)
        self.assertEqual(listing("newpass"), [("New", 1), ("Old", 1)])
        fetched = self.curl(run, "-u", "ann:newpass", url)
        self.assertEqual(fetched.stdout, b"shared file", fetched.stderr)
        config = run.read_config().decode("utf-8-sig")
        self.assertRegex(config, r'FSysMod_Path_\d+= "/New"')
        self.assertIn('"%s"' % self.share, config)
        self.assertTrue(password_digest_matches(stored_password(config, "USER=Ann"), "newpass"), config)

        # A second save without edits writes the file again and changes no user.
        os.remove(run.path("config.ini"))
        self.assertEqual(result_of(client.call("SaveSettings"), "SaveSettings"), 0)
        again = run.read_config().decode("utf-8-sig")
        self.assertEqual(again, config)
        self.assertEqual(len(users_of(client.call("ListUsers"))), 1)

    def test_two_sessions_edit_separate_copies(self):
        run = self.start([self.ann()])
        first = self.client(run)
        second = self.client(run)
        added = result_of(first.call("AddUser"), "AddUser")
        self.assertIsNotNone(first.cookie)
        self.assertEqual(len(users_of(second.call("ListUsers"))), 1)
        self.assertNotEqual(first.cookie, second.cookie)
        # The first session's copy survives on another connection that presents its cookie.
        again = self.client(run, cookie=first.cookie)
        self.assertIn(added, [u["userid"] for u in users_of(again.call("ListUsers"))])
        self.assertEqual(again.cookie, first.cookie)
        # Saving the second session's copy does not bring in the first session's user.
        result_of(second.call("SaveSettings"), "SaveSettings")
        self.assertEqual(len(users_of(self.client(run).call("ListUsers"))), 1)
        # Saving the first one does.
        result_of(again.call("SaveSettings"), "SaveSettings")
        self.assertEqual(len(users_of(self.client(run).call("ListUsers"))), 2)

    def test_system_listing_of_the_drives_and_of_a_host_folder(self):
        run = self.start()
        client = self.client(run)
        self.assertEqual(listing_of(client.call("GetSystemFileListing", value("path", "/"))), [("/", 1)])
        self.assertEqual(listing_of(client.call("GetSystemFileListing", value("path", "/" + self.share))),
                         [("b.bin", 0), ("file.txt", 0), ("sub", 1)])
        self.assertEqual(listing_of(client.call("GetSystemFileListing",
                                                value("path", "/" + self.share + "/missing"))), [])


class SettingsTest(AdminTest):
    def settings_of(self, client):
        answer = client.call("GetServerSettings")
        self.assertEqual(answer.tag, "{%s}serversettings" % NS, answer.raw)
        self.assertEqual(names(answer.element), SERVERSETTINGS_ELEMENTS)
        out = {"adminPassword": str_of(answer.element, "adminPassword")}
        for name in SERVERSETTINGS_ELEMENTS[1:]:
            out[name] = int_of(answer.element, name)
        return out

    def test_get_and_set_settings_password_stored_as_digest(self):
        run = self.start(listener=[("AdminRequireHttpAuth", 0), ("AdminRequireLocalConnection", 1)])
        client = self.client(run)
        self.assertEqual(self.settings_of(client), {
            "adminPassword": "", "connectedToInternet": 0, "isIGDPresent": 0, "portRedirected": 0,
            "adminPort": 3334, "adminRequireHttpAuth": 0, "adminRequireLocalConnection": 1})
        self.assertEqual(result_of(client.call("SetServerSettings", serversettings(3334, 1, 1, "s3cret")),
                                   "SetServerSettings"), 0)
        settings = self.settings_of(client)
        self.assertEqual((settings["adminRequireHttpAuth"], settings["adminPassword"]), (1, ""))
        result_of(self.client(run).call("SaveSettings"), "SaveSettings")
        config = run.read_config().decode("utf-8-sig")
        self.assertIn("AdminRequireHttpAuth=1", config)
        self.assertIn('admin_password= "pbkdf2-sha256$', config)
        self.assertNotIn("s3cret", config)

    def test_list_server_addresses_without_a_network(self):
        run = self.start()
        answer = self.client(run).call("ListServerAddresses")
        self.assertEqual(answer.status, 200, answer.raw)
        self.assertEqual(answer.tag, "{%s}serveraddresses" % NS, answer.raw)
        # Inside the private namespace only the loopback interface is up and there is no route:
        # no address to list.
        self.assertEqual(names(answer.element), [])

    def test_redirect_current_port_fails_without_gateway_and_turns_redirection_on(self):
        run = self.start()
        client = self.client(run)
        result_of(client.call("SaveSettings"), "SaveSettings")
        self.assertIn("RedirectIfIGD=0", run.read_config().decode("utf-8-sig"))
        self.assertEqual(result_of(client.call("RedirectCurrentPort"), "RedirectCurrentPort"), 1)
        self.assertEqual(self.settings_of(client)["portRedirected"], 0)
        result_of(client.call("SaveSettings"), "SaveSettings")
        # On is the default, which the file does not hold.
        self.assertNotIn("RedirectIfIGD", run.read_config().decode("utf-8-sig"))

    def test_port_change_and_back_and_to_a_busy_port(self):
        run = self.start()
        client = self.client(run)
        self.assertEqual(result_of(client.call("SetServerSettings", serversettings(3335)), "SetServerSettings"), 0)
        self.assertTrue(self.port_open(run, 3335))
        self.assertFalse(self.port_open(run, 3334))
        # The connection accepted on the old port stays open.
        self.assertEqual(self.settings_of(client)["adminPort"], 3335)
        moved = self.client(run, port=3335)
        self.assertEqual(result_of(moved.call("SetServerSettings", serversettings(3334)), "SetServerSettings"), 0)
        self.assertTrue(self.port_open(run, 3334))
        self.assertFalse(self.port_open(run, 3335))

        busy = run.socket_in_netns()
        self.addCleanup(busy.close)
        busy.bind(("0.0.0.0", 3336))
        busy.listen(1)
        again = self.client(run)
        self.assertEqual(result_of(again.call("SetServerSettings", serversettings(3336)), "SetServerSettings"), 0)
        # The old port listens again.
        self.assertTrue(self.port_open(run, 3334))
        self.assertEqual(self.settings_of(self.client(run))["adminPort"], 3334)


class RefusalTest(AdminTest):
    ADMIN_CALLS = [
        ("AddUser", ""),
        ("DeleteUser", value("userid", 1)),
        ("ModifyUser", value("userid", 1) + userinfo("X", 1, "", "")),
        ("ListServerAddresses", ""),
        ("ListUsers", ""),
        ("GetCompleteFileListing", value("userid", 1) + value("path", "/")),
        ("GetSystemFileListing", value("path", "/")),
        ("AddFileSystemModification", value("userid", 1) + value("path", "/X")
         + completefileinfo("//tmp", [1] * 15, 1)),
        ("RemoveSystemModification", value("userid", 1) + value("path", "/X")),
        ("GetServerSettings", ""),
        ("SetServerSettings", serversettings(3399, 0, 0)),
        ("RedirectCurrentPort", ""),
        ("SaveSettings", ""),
    ]

    def test_settings_refuse_administration_from_elsewhere_without_a_password(self):
        run = self.start(listener=[("AdminRequireHttpAuth", 0), ("AdminRequireLocalConnection", 1)])
        answer = self.client(run).call("SetServerSettings", serversettings(3334, 0, 0, "pw"))
        self.assertTrue(answer.is_fault(), answer.raw)
        self.assertIn(b"administration from other computers needs a password", answer.raw)
        settings = self.client(run).call("GetServerSettings").element
        self.assertEqual((int_of(settings, "adminRequireHttpAuth"), int_of(settings, "adminRequireLocalConnection")),
                         (0, 1))
        # Nothing reached the network: another machine is still refused.
        remote = self.client(run, "127.0.0.2")
        remote.sock.sendall(soap_request("ListUsers"))
        self.assertEqual(remote.response().status, 401)

    def test_an_old_file_open_to_the_network_still_needs_an_administrator_over_https(self):
        # Written by an older version: not only from here, no password asked.
        run = self.start([self.ann()], listener=[("AdminRequireHttpAuth", 0), ("AdminRequireLocalConnection", 0)])
        for operation, children in (("ListUsers", ""), ("GetSystemFileListing", value("path", "//etc"))):
            with self.subTest(operation=operation):
                client = self.client(run, "127.0.0.2")
                client.sock.sendall(soap_request(operation, children))
                response = client.response()
                self.assertEqual(response.status, 403)
                self.assertIn(b"only over HTTPS", response.body)
                self.assertNotIn(b"etc", response.body.replace(b"https", b""))
        # This computer keeps its administration as the file says.
        self.assertEqual(len(users_of(self.client(run).call("ListUsers"))), 1)

    def test_every_administrator_operation_from_a_non_local_peer_gets_one_401_and_the_end(self):
        run = self.start([self.ann([{"path": "/Share", "real_path": self.share, "inherit": 0,
                                     "directory_access": True}])],
                         listener=[("AdminRequireLocalConnection", 1), ("AdminRequireHttpAuth", 1)])
        os.remove(run.path("config.ini"))
        for operation, children in self.ADMIN_CALLS:
            with self.subTest(operation=operation):
                client = self.client(run, "127.0.0.2")
                # Even with the administrator's credentials.
                client.sock.sendall(soap_request(operation, children, [basic("ann", "pass")]))
                response = client.response()
                self.assertEqual(response.status, 401)
                # The small page a browser shows when its sign-in prompt is cancelled.
                self.assertEqual(response.headers.get("content-type"), "text/html")
                self.assertIn(b"<h1>Sign-in required</h1>", response.body)
                self.assertEqual(response.headers.get("connection"), "close")
                self.assertTrue(response.headers.get("www-authenticate", "").startswith("Basic"))
                self.assertTrue(client.closed(), "more than the 401, or the connection stays open")
        # Nothing was read or changed: no save, the port and the users as they were.
        self.assertFalse(os.path.exists(run.path("config.ini")))
        self.assertFalse(self.port_open(run, 3399))
        local = self.client(run)
        auth = basic("ann", "pass")
        users = users_of(local.call("ListUsers", headers=[auth]))
        self.assertEqual([(u["displayname"], u["username"]) for u in users], [("Ann", "ann")])
        # The browsing operation needs no administrator: allowed from anywhere.
        remote = self.client(run, "127.0.0.2")
        self.assertEqual(listing_of(remote.call("GetFileListing", value("path", "/"), headers=[auth])),
                         [("Share", 1)])

    def test_refused_without_the_admin_right_from_the_local_peer(self):
        run = self.start([self.ann(), user_section("Bob", "bob", md5("bobpw"))],
                         listener=[("AdminRequireLocalConnection", 1), ("AdminRequireHttpAuth", 1)])
        client = self.client(run)
        client.sock.sendall(soap_request("AddUser", "", [basic("bob", "bobpw")]))
        response = client.response()
        self.assertEqual(response.status, 401)
        self.assertTrue(client.closed())


if __name__ == "__main__":
    main(sys.modules[__name__])
