#include "admin/FolderAnswer.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "soapH.h"

namespace marlox {

namespace {

// Collects output in kCapacity bytes and passes it on to soap_send_raw when full. An error of the
// library stops further output and is answered by Finish.
class FolderWriter {
public:
    explicit FolderWriter(soap* context) : context_(context) {}
    // Appends to text instead (an answer written as it is sent).
    explicit FolderWriter(std::string* text) : text_(text) {}

    void Raw(std::string_view text) {
        if (text.size() > kCapacity - used_) {
            Flush();
            if (text.size() > kCapacity) {
                Send(text.data(), text.size());
                return;
            }
        }
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }

    // A string literal: its length is known here, so the copy is a few moves.
    template <std::size_t N>
    void Literal(const char (&text)[N]) {
        static_assert(N - 1 <= kCapacity);
        if (N - 1 > kCapacity - used_)
            Flush();
        std::memcpy(buffer_ + used_, text, N - 1);
        used_ += N - 1;
    }

    // Element text as soap_string_out writes it in UTF-8 mode: the markup characters & < >, the
    // control characters other than tab and line feed, and DEL as references; every other byte
    // (UTF-8 sequences whole or not) as it is.
    void Text(std::string_view text) {
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if ((c >= 0x20 && c != '&' && c != '<' && c != '>' && c != 0x7F) || c == '\t' || c == '\n')
                continue;
            Raw(text.substr(start, i - start));
            if (c == '&') {
                Literal("&amp;");
            } else if (c == '<') {
                Literal("&lt;");
            } else if (c == '>') {
                Literal("&gt;");
            } else {
                ControlReference(c);
            }
            start = i + 1;
        }
        Raw(text.substr(start));
    }

    template <typename Integer>
    void Number(Integer value) {
        static_assert(sizeof(Integer) <= 8);
        // The longest is INT64_MIN's, 20 characters.
        constexpr std::size_t kDigits = 20;
        if (kDigits > kCapacity - used_)
            Flush();
        const auto result = std::to_chars(buffer_ + used_, buffer_ + used_ + kDigits, value);
        used_ = static_cast<std::size_t>(result.ptr - buffer_);
    }

    // <tag xsi:type="type">value</tag> for an xsd:int or xsd:long.
    template <typename Integer>
    void NumberElement(std::string_view tag, std::string_view type, Integer value) {
        Literal("<");
        Raw(tag);
        Literal(" xsi:type=\"");
        Raw(type);
        Literal("\">");
        Number(value);
        Close(tag);
    }

    // An xsd:string element; the empty string closes the start tag.
    void StringElement(std::string_view tag, std::string_view value) {
        Literal("<");
        Raw(tag);
        if (value.empty()) {
            Literal(" xsi:type=\"xsd:string\"/>");
            return;
        }
        Literal(" xsi:type=\"xsd:string\">");
        Text(value);
        Close(tag);
    }

    void Close(std::string_view tag) {
        Literal("</");
        Raw(tag);
        Literal(">");
    }

    int Finish() {
        Flush();
        return failed_ ? context_->error : SOAP_OK;
    }

private:
    static constexpr std::size_t kCapacity = 16384;

    // &#x1; to &#x1F; and &#x7F;, hexadecimal in capitals.
    void ControlReference(unsigned char c) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        char reference[6];
        char* out = reference;
        *out++ = '&';
        *out++ = '#';
        *out++ = 'x';
        if (c >= 16)
            *out++ = kHex[c >> 4];
        *out++ = kHex[c & 15];
        *out++ = ';';
        Raw(std::string_view(reference, static_cast<std::size_t>(out - reference)));
    }

    void Flush() {
        Send(buffer_, used_);
        used_ = 0;
    }

    void Send(const char* data, std::size_t n) {
        if (text_ != nullptr) {
            text_->append(data, n);
            return;
        }
        if (!failed_ && n != 0 && soap_send_raw(context_, data, n) != SOAP_OK)
            failed_ = true;
    }

    soap* context_ = nullptr;
    std::string* text_ = nullptr;
    bool failed_ = false;
    std::size_t used_ = 0;
    char buffer_[kCapacity];
};

// The markup of an entry as the generated serialiser writes it, in runs of literal text.
void WriteEntry(FolderWriter& out, const AdminListingEntry& entry) {
    if (entry.name.empty()) {
        out.Literal("<entries xsi:type=\"ns:folderentry\"><name xsi:type=\"xsd:string\"/>");
    } else {
        out.Literal("<entries xsi:type=\"ns:folderentry\"><name xsi:type=\"xsd:string\">");
        out.Text(entry.name);
        out.Literal("</name>");
    }
    out.Literal("<filetype xsi:type=\"xsd:int\">");
    out.Number(entry.fileType);
    out.Literal("</filetype><size xsi:type=\"xsd:long\">");
    // The library's LONG64: sizes from 2^63 on come out negative there too.
    out.Number(static_cast<LONG64>(entry.size));
    out.Literal("</size><mtime xsi:type=\"xsd:long\">");
    out.Number(static_cast<LONG64>(entry.mtime));
    out.Literal("</mtime></entries>");
}

}  // namespace

size_t AppendFolderEntries(std::string& out, AdminFolderEntries& entries, size_t bytes) {
    FolderWriter writer(&out);
    AdminListingEntry entry;
    size_t written = 0;
    const size_t start = out.size();
    while (out.size() - start < bytes && entries.Next(entry)) {
        WriteEntry(writer, entry);
        writer.Finish();  // into out, so that its size counts
        ++written;
    }
    return written;
}

int PutFolder(soap* context, const FolderAnswer& answer) {
    // The library writes the element's own tags: it adds what the envelope's version asks of
    // the first element of the body.
    if (soap_element_begin_out(context, "ns:folder", soap_embedded_id(context, -2, &answer, SOAP_TYPE_ns__folder),
                               "") != SOAP_OK)
        return context->error;
    FolderWriter out(context);
    out.NumberElement("found", "xsd:int", answer.found);
    out.StringElement("username", answer.username);
    out.StringElement("displayname", answer.displayname);
    out.NumberElement("guestExists", "xsd:int", answer.guestExists);
    out.NumberElement("canRead", "xsd:int", answer.canRead);
    out.NumberElement("canWrite", "xsd:int", answer.canWrite);
    out.NumberElement("canCreateFolder", "xsd:int", answer.canCreateFolder);
    out.NumberElement("canDelete", "xsd:int", answer.canDelete);
    for (const AdminListingEntry& entry : answer.entries)
        WriteEntry(out, entry);
    if (out.Finish() != SOAP_OK)
        return context->error;
    return soap_element_end_out(context, "ns:folder");
}

void ToSoapFolder(FolderAnswer& answer, ns__folder& out) {
    out.found = answer.found;
    out.username = answer.username;
    out.displayname = answer.displayname;
    out.guestExists = answer.guestExists;
    out.canRead = answer.canRead;
    out.canWrite = answer.canWrite;
    out.canCreateFolder = answer.canCreateFolder;
    out.canDelete = answer.canDelete;
    out.entries.clear();
    out.entries.reserve(answer.entries.size());
    for (AdminListingEntry& entry : answer.entries) {
        ns__folderentry item;
        item.name = std::move(entry.name);
        item.filetype = entry.fileType;
        item.size = static_cast<LONG64>(entry.size);
        item.mtime = entry.mtime;
        out.entries.push_back(std::move(item));
    }
}

}  // namespace marlox
