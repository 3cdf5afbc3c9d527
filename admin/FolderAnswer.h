#pragma once

// The answer of GetFolder, written without the library's generated serialiser.
//
// A folder of thousands of entries made that serialiser the bulk of a listing's cost: for each of
// an entry's five elements the library makes about a dozen output calls, escapes its xsi:type
// value character by character and prints numbers with snprintf. PutFolder writes the same bytes
// from a buffer on the stack and hands them to the library's output kilobytes at a time; the
// envelope, the tags of <ns:folder>, the HTTP header and the Content-Length stay the library's.
// Its differential test compares it byte for byte with the generated serialiser over a table of
// answers.
//
// Called on the engine's thread during an exchange; nothing here keeps a pointer.

#include <cstddef>
#include <string>
#include <vector>

#include "admin/AdminContext.h"

struct soap;
class ns__folder;

namespace marlox {

// The values of a GetFolder answer; entries carry name, fileType, size and mtime (the other
// fields are not part of the answer).
struct FolderAnswer {
    int found = 0;
    std::string username;
    std::string displayname;
    int guestExists = 0;
    int canRead = 0;
    int canWrite = 0;
    int canCreateFolder = 0;
    int canDelete = 0;
    std::vector<AdminListingEntry> entries;
};

// Appends to out the markup of the next entries, as PutFolder writes them, until out has grown
// by bytes or more or the entries are over; returns how many were written (0: none was left).
size_t AppendFolderEntries(std::string& out, AdminFolderEntries& entries, size_t bytes);

// Writes the element <ns:folder> of the response body, as the generated ns__folder::soap_put
// writes it, through soap_send_raw. Returns SOAP_OK or the library's error.
int PutFolder(soap* context, const FolderAnswer& answer);

// The same answer in the generated type (moves the names out of answer).
void ToSoapFolder(FolderAnswer& answer, ns__folder& out);

// Serves a GetFolder request whose operation element the engine has peeked at, as the generated
// soap_serve_ns__GetFolder does but with PutFolder (defined with the operations).
int ServeGetFolder(soap* context);

}  // namespace marlox
