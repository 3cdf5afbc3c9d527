#pragma once
// QR codes drawn by the server (libqrencode) as SVG, for any page that shows an address or a
// fingerprint to scan with a phone: the Share dialog's link, the certificate's fingerprint.
// A page shows one with <img src="/?action=qr&text=URL-ENCODED-TEXT" alt="...">: no script
// draws it, so the pages need none of their own and the Content-Security-Policy stays strict.
//
// The route answers anyone (it only encodes the text it is given): 200 image/svg+xml, or 400
// when "text" is missing, empty or longer than kMaxQrText bytes. "text" comes last and runs to
// the end of the query: the query is decoded before it is split, so an address holding "&" or
// "=" would otherwise lose its tail (QrTextOf).

#include <string>
#include <string_view>

namespace marlox {

class DravoHTTP;

inline constexpr size_t kMaxQrText = 2048;

// The SVG of the QR code of text (8-bit mode, error correction level M, the smallest version
// that holds it), one unit per module and a quiet zone of four modules, dark modules drawn as
// one path of row runs, so that the image scales without blur. Empty when text is empty,
// longer than kMaxQrText or cannot be encoded.
std::string QrCodeSvg(std::string_view text);

// The text after the first "text=" that begins the query or follows a "&", to the end of the
// (decoded) query; empty without one.
std::string_view QrTextOf(std::string_view query);

// The route of action=qr.
void ServeQrCode(DravoHTTP& connection);

}  // namespace marlox
