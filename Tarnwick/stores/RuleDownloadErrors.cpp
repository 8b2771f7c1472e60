/*
 * Words each error kind; only invalidServerDate puts the stored value into its text, unchanged.
 */
#include "Tarnwick/stores/RuleDownloadErrors.h"

namespace tw::app {

std::string RuleDownloadErrors::localizedDescription() const {
    switch (m_kind) {
    case Kind::invalidResponseType:
        return "The operation couldn\u2019t be completed. (Tarnwick.RuleDownloadErrors error 0.)";
    case Kind::invalidServerDate:
        return "The update server's date \"" + m_value + "\" cannot be read";
    }
    // With no default case above, compilers can warn about a new Kind that has no text.
    return {};
}

} // namespace tw::app
