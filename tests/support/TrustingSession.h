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

/// Returns once the session has run the completions of the transfers that ended before the call: it runs
/// completions in the order transfers end, so a request sent now comes back after them. False when that request
/// fails (the server is not reachable).
inline bool earlierCompletionsRun(platform::URLSession& session, const testservers::HttpsTestServer& server) {
    platform::URLRequest later;
    later.url = server.baseURL() + "/later";
    return bool(session.send(std::move(later)));
}

} // namespace tw::testing
