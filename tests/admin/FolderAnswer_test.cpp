// PutFolder against the library's generated serialiser: over a table of answers, both write the
// same bytes, in SOAP 1.1 and 1.2 envelopes, on a context set up as the engine sets up its own.

#include "admin/FolderAnswer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "soapH.h"
#include "tests/admin/SoapRequests.h"

namespace marlox::test {
namespace {

// Sets what the rows differ in most; the rights and guestExists keep the defaults of FolderAnswer
// unless a row changes them.
FolderAnswer Folder(int found, const std::string& username, const std::string& displayname,
                    std::vector<AdminListingEntry> entries) {
    FolderAnswer answer;
    answer.found = found;
    answer.username = username;
    answer.displayname = displayname;
    answer.entries = std::move(entries);
    return answer;
}

// A whole response (HTTP header, envelope, body) written with either serialiser of <ns:folder>.
class Response {
public:
    // Output uses SOAP_IO_STORE: the library holds the message back until it is complete, which is
    // how it can put the right Content-Length in front.
    Response()
        : context_(soap_new2(SOAP_C_UTFSTRING | SOAP_IO_KEEPALIVE | SOAP_IO_BUFFER,
                             SOAP_C_UTFSTRING | SOAP_IO_KEEPALIVE | SOAP_IO_STORE)) {
        soap_set_namespaces(context_, namespaces);
        // Append is static and finds its string through this pointer. It points into the object
        // itself, which is why copying is disabled below.
        context_->user = &text_;
        context_->fsend = &Response::Append;
        // No socket is involved; what is sent goes through fsend into text_.
        context_->recvfd = -1;
        context_->sendfd = -1;
    }
    ~Response() {
        // The order matters: first the objects the context manages, then its temporary data, and
        // the context itself last.
        soap_destroy(context_);
        soap_end(context_);
        soap_free(context_);
    }
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    // The answer is taken by value, so whatever the conversion does to it, the caller's row stays
    // intact for the other serialiser.
    std::string Write(short version, FolderAnswer answer, bool library) {
        soap_set_version(context_, version);
        context_->encodingStyle = "";
        ns__folder generated;
        if (library) {
            ToSoapFolder(answer, generated);
            // The library's serialiser works in two passes: this one registers the data, and
            // soap_put below writes it.
            generated.soap_serialize(context_);
        }
        // The chain stops at the first step that fails and yields only true or false, so the
        // library's own code is printed from context_->error. Both variants share every step but
        // the one that writes the folder element.
        const int error = soap_response(context_, SOAP_OK) || soap_envelope_begin_out(context_) ||
                          soap_body_begin_out(context_) ||
                          (library ? generated.soap_put(context_, "ns:folder", "") : PutFolder(context_, answer)) ||
                          soap_body_end_out(context_) || soap_envelope_end_out(context_) || soap_end_send(context_);
        EXPECT_EQ(error, 0) << context_->error;
        return text_;
    }

private:
    static int Append(soap* context, const char* data, std::size_t n) {
        // Called once per piece of output; the data has no terminating zero, so the length
        // decides.
        static_cast<std::string*>(context->user)->append(data, n);
        return SOAP_OK;
    }

    soap* context_;
    std::string text_;
};

// A new context for each call: nothing one serialiser leaves behind can reach the other, and the
// text starts empty.
std::string Written(short version, const FolderAnswer& answer, bool library) {
    Response response;
    return response.Write(version, answer, library);
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search goes on one character after each hit, so overlapping matches count: "aa" is found
    // twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Where two answers part, past their HTTP headers (which differ in Content-Length at most).
std::string FirstDifference(const std::string& library, const std::string& ours) {
    // Finds the blank line that ends the header; if there is none, the comparison starts at 0.
    const std::size_t body = library.find("\r\n\r\n");
    std::size_t at = body == std::string::npos ? 0 : body;
    while (at < ours.size() && at < library.size() && ours[at] == library[at])
        ++at;
    // Begins 40 bytes before the difference for context: a difference at byte 100 shows bytes 60
    // to 179 of each text.
    const std::size_t from = at > 40 ? at - 40 : 0;
    return "first difference at byte " + std::to_string(at) + ": library \"" + library.substr(from, 120) +
           "\", ours \"" + ours.substr(from, 120) + "\"";
}

TEST(FolderAnswerTest, PutFolderWritesTheLibrarysBytes) {
    std::string everyByte;
    // Starts at 1 because a zero byte would end the string in C. The bytes above 127 do not form
    // valid UTF-8 here, and both sides must still write the same.
    for (int c = 1; c < 256; ++c)
        everyByte += static_cast<char>(c);
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

    std::vector<FolderAnswer> table;
    table.push_back(Folder(0, "", "Guest", {}));
    table.push_back(Folder(1, "ann & <co>", "\"Ann\" 'B' \xc3\xa9\xe6\xbc\xa2 \xf0\x9f\x8e\xb5", {}));
    // Names with markup characters, multi-byte text, tab, newline and carriage return, or nothing
    // at all. Sizes go beyond 32 bits (4294967296 is 2 to the 32nd) up to the unsigned maximum,
    // and times include -1 and both signed limits.
    table.push_back(
        Folder(1, "bob", "Bob",
               {ListingEntry("Photos", 1, 0, 1700000000), ListingEntry("a&b<c>d\"e'f.txt", 0, 1, 0),
                ListingEntry("\xc3\xa9t\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x8e\xb5.mp3", 0, 4294967296ULL, -1),
                ListingEntry("tab\there\nline\rend", 0, 5000000000ULL, 4102444800LL), ListingEntry("", 0, 0, kMin),
                ListingEntry(everyByte, 0, static_cast<std::uint64_t>(kMax), kMax),
                ListingEntry("max", 0, std::numeric_limits<std::uint64_t>::max(), 1)}));
    // Steps of 7 give 0, 7, 14, 21 and 28, which is enough for each of the five bits to be both 0
    // and 1. For example 21, binary 10101, sets guestExists, canWrite and canDelete and leaves the
    // other two off.
    for (int flags = 0; flags < 32; flags += 7) {
        FolderAnswer rights = Folder(1, "", "Guest", {ListingEntry("x", flags & 1, 2, 3)});
        rights.guestExists = flags & 1;
        rights.canRead = (flags >> 1) & 1;
        rights.canWrite = (flags >> 2) & 1;
        rights.canCreateFolder = (flags >> 3) & 1;
        rights.canDelete = (flags >> 4) & 1;
        table.push_back(rights);
    }
    // Many send buffers of both sides, and one name larger than the writer's buffer.
    std::vector<AdminListingEntry> many;
    many.reserve(3001);
    for (int i = 0; i < 3000; ++i)
        many.push_back(ListingEntry("file " + std::to_string(i) + " & co.txt", i % 2,
                                    static_cast<std::uint64_t>(i) << 33, 1700000000 + i));
    // Each ampersand becomes five bytes when escaped, so this name of 40000 characters takes about
    // 120000 in the output.
    many.push_back(ListingEntry(std::string(20000, '&') + std::string(20000, 'a'), 0, 7, 8));
    table.push_back(Folder(1, "", "Guest", many));

    for (std::size_t row = 0; row < table.size(); ++row) {
        for (const short version : {short{1}, short{2}}) {
            SCOPED_TRACE("row " + std::to_string(row) + ", SOAP 1." + std::to_string(version));
            const std::string library = Written(version, table[row], true);
            const std::string ours = Written(version, table[row], false);
            // Not two empty answers: the library wrote a whole folder.
            ASSERT_EQ(Count(library, "<entries xsi:type=\"ns:folderentry\">"), table[row].entries.size());
            ASSERT_EQ(Count(library, "</ns:folder>"), 1u);
            // The sizes are compared first because they give a short message. The texts are
            // compared with EXPECT_TRUE so that a mismatch prints an excerpt and not two answers
            // of thousands of entries.
            EXPECT_EQ(ours.size(), library.size());
            EXPECT_TRUE(ours == library) << FirstDifference(library, ours);
        }
    }
}

}  // namespace
}  // namespace marlox::test
