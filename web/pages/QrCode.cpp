/*
 * Turns the text of a query into an SVG picture of its QR code. ServeQrCode passes the query to
 * QrTextOf and the text found to QrCodeSvg. An empty string is the one sign of failure between
 * them, so a missing text, one too long and one the encoder refuses all end in the same 400.
 */
#include "web/pages/QrCode.h"

#include <qrencode.h>

#include <memory>

#include "web/DravoHTTP.h"

namespace marlox {

namespace {

constexpr int kQuietZone = 4;

// The library allocates the code, so it must go back through QRcode_free on every return path.
struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string QrCodeSvg(std::string_view text) {
    if (text.empty() || text.size() > kMaxQrText)
        return std::string();
    // QRcode_encodeData takes a length: a text holding a NUL byte is encoded whole.
    const std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(
        static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code)
        return std::string();
    const int width = code->width;
    // The quiet zone lies on both sides: a code 21 modules wide gives a picture 29 units wide.
    const int side = width + 2 * kQuietZone;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
    svg += std::to_string(side) + " " + std::to_string(side);
    svg +=
        "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" "
        "d=\"";
    for (int y = 0; y < width; ++y) {
        const unsigned char* row = code->data + static_cast<ptrdiff_t>(y) * width;
        for (int x = 0; x < width;) {
            // Bit 0 of each module's byte is its colour (1: dark).
            if ((row[x] & 1) == 0) {
                ++x;
                continue;
            }
            // Dark neighbours in a row become one rectangle: modules 0 to 6 of row 0 give
            // "M4,4h7v1h-7z", shifted by the quiet zone.
            int run = 1;
            while (x + run < width && (row[x + run] & 1) != 0)
                ++run;
            svg += "M" + std::to_string(x + kQuietZone) + "," + std::to_string(y + kQuietZone) + "h" +
                   std::to_string(run) + "v1h-" + std::to_string(run) + "z";
            x += run;
        }
    }
    svg += "\"/></svg>\n";
    return svg;
}

std::string_view QrTextOf(std::string_view query) {
    static constexpr std::string_view kKey = "text=";
    // In "context=a&text=b" the hit inside "context=" follows "n" and is passed over; the next
    // follows "&" and gives "b".
    for (size_t at = query.find(kKey); at != std::string_view::npos; at = query.find(kKey, at + 1)) {
        if (at == 0 || query[at - 1] == '&')
            return query.substr(at + kKey.size());
    }
    return std::string_view();
}

void ServeQrCode(DravoHTTP& connection) {
    connection.textBody = QrCodeSvg(QrTextOf(connection.request.query));
    if (connection.textBody.empty()) {
        connection.send_answer(400, "Bad Request", "text/plain; charset=utf-8",
                               "a QR code needs a text of 1 to 2048 bytes (text=...)\n");
        return;
    }
    // The same text gives the same image: a browser may keep it for a day.
    connection.send_answer(200, "OK", "image/svg+xml", connection.textBody, {{"Cache-Control", "max-age=86400"}});
}

}  // namespace marlox
