#pragma once

// Why the app's rules-file download ended without a file, besides a failed request (which describes itself).

#include <string>

namespace tw::app {

class RuleDownloadErrors {
public:
    enum class Kind {
        invalidResponseType, ///< the answer was not an HTTP response
        invalidServerDate,   ///< the "Last-Modified" value cannot be read
    };

    static RuleDownloadErrors invalidResponseType() { return RuleDownloadErrors(Kind::invalidResponseType, {}); }
    static RuleDownloadErrors invalidServerDate(std::string value) {
        return RuleDownloadErrors(Kind::invalidServerDate, std::move(value));
    }

    Kind kind() const { return m_kind; }
    /// invalidResponseType has no text of its own and reads as a generic error; invalidServerDate names the
    /// value that could not be read.
    std::string localizedDescription() const;

private:
    RuleDownloadErrors(Kind kind, std::string value) : m_kind(kind), m_value(std::move(value)) {}

    Kind m_kind;
    std::string m_value;
};

} // namespace tw::app
