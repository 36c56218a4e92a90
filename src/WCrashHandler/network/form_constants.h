// Texts shared by the request headers and the multipart body; the boundary must be the same in
// the Content-Type header and on every delimiter line, so both take it from here.
#ifndef WCRASHHANDLER_NETWORK_FORM_CONSTANTS_H
#define WCRASHHANDLER_NETWORK_FORM_CONSTANTS_H

namespace wcrash {
namespace network {

// Ten hyphens and a text no report is expected to contain; delimiter lines add "--" in front.
inline constexpr char kFormBoundary[] = "----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$";
inline constexpr char kContentTypePrefix[] = "Content-Type: multipart/form-data; boundary=";
inline constexpr char kUserAgentPrefix[] = "User-Agent: ";
inline constexpr char kUserAgent[] = "mymain";

}  // namespace network
}  // namespace wcrash

#endif
