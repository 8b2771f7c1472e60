#pragma once

// The errors of the HTTP clients of the management console and the geo-IP service, each with a fixed
// description (a decoding error describes itself with the underlying fault's text).

#include "shared/JsonCoding.h"

#include <string>

namespace tw {

class NetworkingError {
public:
    enum class Kind { decodingError, invalidURL, badServerResponse, invalidTenantId, invalidData, networkError };

    static NetworkingError decodingError(const DecodingError& error) {
        return {Kind::decodingError, error.description()};
    }
    /// A decoding failure described by its own text (a fault of another decoder than the JSON one).
    static NetworkingError decodingError(std::string underlyingDescription) {
        return {Kind::decodingError, std::move(underlyingDescription)};
    }
    static NetworkingError invalidURL() { return {Kind::invalidURL, {}}; }
    static NetworkingError badServerResponse() { return {Kind::badServerResponse, {}}; }
    static NetworkingError invalidTenantId() { return {Kind::invalidTenantId, {}}; }
    static NetworkingError invalidData() { return {Kind::invalidData, {}}; }
    static NetworkingError networkError() { return {Kind::networkError, {}}; }

    Kind kind() const { return m_kind; }

    /// "Request failed - Invalid URL", ...; for a decoding error the underlying fault's description.
    std::string description() const;

    bool operator==(const NetworkingError&) const = default;

private:
    NetworkingError(Kind kind, std::string underlying) : m_kind(kind), m_underlying(std::move(underlying)) {}

    Kind m_kind;
    std::string m_underlying;
};

} // namespace tw
