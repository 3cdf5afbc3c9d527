// The generated service description as installed in the build's "Server Pages" folder, and
// the generated dispatcher's order of operations.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks two generated files as plain text: the installed WSDL and the dispatcher source, whose
// paths come in as macros. The list below is the reference for both, and its order counts.
// Positions looks up each name between fixed delimiters, and ExpectAllInOrder requires every one
// to be found, each after the one before. A new operation therefore has to be entered here at the
// place where the dispatcher tries it.
const std::vector<std::string> kOperations = {
    "AddUser",
    "DeleteUser",
    "ModifyUser",
    "ListServerAddresses",
    "ListUsers",
    "GetFileListing",
    "GetCompleteFileListing",
    "GetSystemFileListing",
    "AddFileSystemModification",
    "RemoveSystemModification",
    "GetServerSettings",
    "SetServerSettings",
    "RedirectCurrentPort",
    "GetHttpsSettings",
    "SetHttpsSettings",
    "SaveSettings",
    "GetFolder",
    "GetUserAdmin",
    "SetUserAdmin",
    "AddShareLink",
    "ListShareLinks",
    "ModifyShareLink",
    "RemoveShareLink",
    "GetShareLinkAudit",
    "GetShareSetting",
    "SetShareSetting",
};

// A file that cannot be opened gives an empty string, which is why the callers assert that the
// text is not empty.
std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Positions of each pattern(name) in text, in the order of kOperations; -1 when absent.
std::vector<long> Positions(const std::string& text, const std::string& before, const std::string& after) {
    std::vector<long> positions;
    for (const std::string& name : kOperations) {
        // The text on both sides makes this match whole names only, and find returns the first
        // occurrence.
        const std::size_t at = text.find(before + name + after);
        positions.push_back(at == std::string::npos ? -1 : static_cast<long>(at));
    }
    return positions;
}

// Reports every problem instead of stopping at the first. An absent name has position -1, so its
// successor still passes the comparison if it is present.
void ExpectAllInOrder(const std::vector<long>& positions) {
    for (std::size_t i = 0; i < positions.size(); ++i) {
        EXPECT_GE(positions[i], 0) << kOperations[i] << " missing";
        if (i > 0) {
            EXPECT_LT(positions[i - 1], positions[i]) << kOperations[i] << " out of order";
        }
    }
}

TEST(MxserverWsdl, DescribesTheServiceWithTheLocationField) {
    const std::string wsdl = ReadFile(MARLOX_INSTALLED_WSDL);
    ASSERT_FALSE(wsdl.empty()) << MARLOX_INSTALLED_WSDL;
    EXPECT_NE(wsdl.find("targetNamespace=\"/mxserver.wsdl\""), std::string::npos);
    // The installed file still holds the literal field [location] in place of a host.
    EXPECT_NE(wsdl.find("<SOAP:address location=\"http://[location]/\"/>"), std::string::npos);
    EXPECT_NE(wsdl.find("<SOAP:binding style=\"rpc\""), std::string::npos);
    EXPECT_EQ(wsdl.find("use=\"literal\""), std::string::npos);
    EXPECT_NE(wsdl.find("use=\"encoded\" encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""),
              std::string::npos);
    // Exactly these operations, in the portType in dispatcher order.
    std::size_t count = 0;
    for (std::size_t at = wsdl.find("<operation name="); at != std::string::npos;
         at = wsdl.find("<operation name=", at + 1)) {
        ++count;
    }
    // With 26 names this is 52; an extra operation in the WSDL breaks the count even though every
    // listed name is found.
    EXPECT_EQ(count, 2 * kOperations.size());  // portType and binding
    ExpectAllInOrder(Positions(wsdl, "<operation name=\"", "\">"));
    for (const char* type : {"userinfo", "userlist", "fileinfo", "completefileinfo", "folderentry"}) {
        EXPECT_NE(wsdl.find(std::string("<complexType name=\"") + type + "\">"), std::string::npos) << type;
    }
}

TEST(MxserverWsdl, DispatcherTriesOperationsInOrder) {
    const std::string dispatcher = ReadFile(MARLOX_SOAP_DISPATCHER_SOURCE);
    ASSERT_FALSE(dispatcher.empty());
    // The pattern is the comparison that the dispatcher makes for each operation, so its position
    // in the source is the order of the attempts.
    ExpectAllInOrder(Positions(dispatcher, "soap_match_tag(soap, soap->tag, \"ns:", "\")"));
}

}  // namespace
