#pragma once

// A URL session that trusts the test CA of a local HTTPS server (tools/testservers), as the daemon's sessions
// trust the CA of the installation. Tests that use it link tw_testservers and tw_platform_urlsession.

#include "platform/urlsession/URLSession.h"
#include "tools/testservers/HttpsTestServer.h"

#include <memory>

namespace tw::testing {

/// A session with `configuration` and the server's CA file.
inline std::shared_ptr<platform::URLSession> sessionTrusting(const testservers::HttpsTestServer& server,
                                                             platform::URLSessionConfiguration configuration = {}) {
    configuration.caFile = server.caFile();
    return std::make_shared<platform::URLSession>(configuration);
}

} // namespace tw::testing
