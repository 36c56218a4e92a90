/*
 * Turns an offered bearer token into the name a change is signed with, or into nothing when the
 * change is refused, trying the admin tokens first and then the upload or the view token.
 */
#include "api/change_author.h"

#include "http/token.h"

namespace wcrash::collector {

namespace {

// The view token's holder, or anyone when there is no view token.
std::optional<std::string> viewHolder(const CollectorSettings& settings, std::string_view authorization) {
    if (settings.viewToken.empty()) return std::string(kAnonymousAuthor);
    if (bearerAllowed(settings.viewToken, authorization)) return settings.viewTokenName;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> teamChangeAuthor(const CollectorSettings& settings, std::string_view authorization) {
    if (std::string admin = bearerName(settings.adminTokens, authorization); !admin.empty()) return admin;
    if (!settings.uploadToken.empty()) {
        if (bearerAllowed(settings.uploadToken, authorization)) return settings.uploadTokenName;
        return std::nullopt;
    }
    // With admin tokens set and no upload token, the view token is not enough for a team change,
    // nor is offering none.
    if (!settings.adminTokens.empty()) return std::nullopt;
    return viewHolder(settings, authorization);
}

std::optional<std::string> stateChangeAuthor(const CollectorSettings& settings, std::string_view authorization) {
    if (std::string admin = bearerName(settings.adminTokens, authorization); !admin.empty()) return admin;
    return viewHolder(settings, authorization);
}

}  // namespace wcrash::collector
