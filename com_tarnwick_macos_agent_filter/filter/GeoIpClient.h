#pragma once

// The HTTPS client of the geo-IP service: GET <base>/location.php?ip=<address>&fmt=json with the header
// "API-ID: tarnwick", answered by a JSON object with the address's country, region, city and position.

#include "base/Expected.h"
#include "platform/urlsession/URLSession.h"
#include "shared/NetworkingError.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

/// The service's answer; every key is required.
struct LocationResponse {
    std::string ip;
    std::string country_code;
    std::string country_name;
    std::string region_name;
    std::string city;
    double latitude = 0;
    double longitude = 0;
};

class GeoIpClient {
public:
    using Completion = std::function<void(Expected<LocationResponse, NetworkingError>)>;

    /// `baseURL` is the service's "https://host[:port]" from the installation's configuration.
    GeoIpClient(std::shared_ptr<platform::URLSession> session, std::string baseURL);

    /// Asks the service where the address is. Returns at once; the completion runs on the session's worker
    /// thread with the answer, or with invalidURL (no request made) or networkError (logged).
    void fetchLocation(const std::string& address, Completion completion) const;

    /// The answer in a reply body; nothing (and a log line) when it is empty or not the expected object.
    static std::optional<LocationResponse> decodeLocation(std::string_view body);

    /// The request that fetchLocation sends; nothing when the address cannot form a valid URL.
    std::optional<platform::URLRequest> makeRequest(const std::string& address) const;

private:
    std::shared_ptr<platform::URLSession> m_session;
    std::string m_baseURL;
};

} // namespace tw
