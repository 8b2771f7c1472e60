/*
 * Supplies the text for each networking error: a fixed phrase per kind, except that a decoding
 * error returns the text stored in m_underlying.
 */
#include "shared/NetworkingError.h"

namespace tw {

std::string NetworkingError::description() const {
    switch (m_kind) {
    case Kind::decodingError:
        return m_underlying;
    case Kind::invalidURL:
        return "Request failed - Invalid URL";
    case Kind::badServerResponse:
        return "Request failed - Bad server response";
    case Kind::invalidTenantId:
        return "Authorization failed - Invalid Tenant Id";
    case Kind::invalidData:
        return "Invalid data";
    case Kind::networkError:
        return "Network Error";
    }
    // Reached only when m_kind holds no listed enumerator.
    return "Network Error";
}

} // namespace tw
