/*
 * Turns an address into one HTTPS request and the reply into a location or an error. fetchLocation
 * sends what makeRequest builds and passes a good reply's body to decodeLocation; each path
 * through it calls the completion once. Failures of transport, status and decoding all reach the
 * caller as networkError, so only the log tells them apart.
 */
#include "com_tarnwick_macos_agent_filter/filter/GeoIpClient.h"

#include "platform/oslog/OSLog.h"
#include "shared/JsonCoding.h"

namespace tw {

namespace {

/// An address goes into the query unencoded, so only the characters of IPv4 and IPv6 texts may: anything
/// else (a blank, "&", "#", a zone "%en0") would make a broken URL or smuggle in another parameter.
bool isAddressText(std::string_view address) {
    if (address.empty()) return false;
    for (char c : address) {
        // Checks the characters, not the form: "fe80::1" passes and "fe80::1%en0" fails at the
        // "%", but "1.2.3.4.5" passes too.
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

void logRequestFailed(const NetworkingError& inner) {
    oslog::defaultLog().error("Agent: Request failed: %{public}@", inner.description());
}

} // namespace

GeoIpClient::GeoIpClient(std::shared_ptr<platform::URLSession> session, std::string baseURL)
    : m_session(std::move(session)), m_baseURL(std::move(baseURL)) {}

std::optional<platform::URLRequest> GeoIpClient::makeRequest(const std::string& address) const {
    // rfind from position 0 can match only at the start, so this is a prefix test, and a base with
    // any other scheme yields no request.
    if (!isAddressText(address) || m_baseURL.rfind("https://", 0) != 0) return std::nullopt;
    platform::URLRequest request;
    request.url = m_baseURL + "/location.php?ip=" + address + "&fmt=json";
    request.method = "GET";
    request.headers = {{"API-ID", "tarnwick"}};
    request.timeout = std::chrono::seconds(60);
    return request;
}

void GeoIpClient::fetchLocation(const std::string& address, Completion completion) const {
    auto request = makeRequest(address);
    if (!request) {
        // Runs on the caller's thread before fetchLocation returns, so the caller must not hold a
        // lock that the completion takes.
        completion(unexpected(NetworkingError::invalidURL()));
        return;
    }
    // The callback owns the completion and does not capture this, so it does not depend on the
    // client still existing when the reply arrives.
    m_session->dataTask(std::move(*request), [completion = std::move(completion)](platform::URLResult result) {
        if (!result) {
            // Passed on as it is and not logged, as for an address refused before sending.
            if (result.error().code == platform::URLErrorCode::invalidURL) {
                completion(unexpected(NetworkingError::invalidURL()));
                return;
            }
            oslog::defaultLog().error("Agent: Request failed: %{public}@", result.error().description);
            completion(unexpected(NetworkingError::networkError()));
            return;
        }
        // Any other status fails, 204 included, and its body is not looked at.
        if (result->statusCode != 200) {
            logRequestFailed(NetworkingError::badServerResponse());
            completion(unexpected(NetworkingError::networkError()));
            return;
        }
        auto location = decodeLocation(result->body);
        if (!location) {
            // decodeLocation has already logged the detail; this line records that the request as
            // a whole failed.
            logRequestFailed(NetworkingError::invalidData());
            completion(unexpected(NetworkingError::networkError()));
            return;
        }
        completion(std::move(*location));
    });
}

std::optional<LocationResponse> GeoIpClient::decodeLocation(std::string_view body) {
    if (body.empty()) {
        oslog::defaultLog().error("Agent: GeoIP response empty");
        return std::nullopt;
    }
    auto parsed = json::parse(body);
    if (!parsed) {
        oslog::defaultLog().error("Error decoding location response: %{public}s", parsed.error().description());
        return std::nullopt;
    }
    JsonObjectReader r(*parsed);
    LocationResponse out;
    out.ip = r.required<std::string>("ip");
    out.country_code = r.required<std::string>("country_code");
    out.country_name = r.required<std::string>("country_name");
    out.region_name = r.required<std::string>("region_name");
    out.city = r.required<std::string>("city");
    out.latitude = r.required<double>("latitude");
    out.longitude = r.required<double>("longitude");
    // The fields count only once finish succeeds: a reply lacking just "city" gives no location at
    // all, not a partly filled one.
    auto decoded = r.finish(std::move(out));
    if (!decoded) {
        oslog::defaultLog().error("Error decoding location response: %{public}s", decoded.error().description());
        return std::nullopt;
    }
    return std::move(decoded).value();
}

} // namespace tw
