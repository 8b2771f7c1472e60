// tarnwick-testserver: a local HTTPS server that plays the geo-IP service, the management console and the
// update server for the demo. It makes a throw-away CA, records every request it receives and answers as
// configured, until it gets SIGINT or SIGTERM.

#include "tools/testservers/GeoIpTable.h"
#include "tools/testservers/HttpsTestServer.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace tw::testservers;

namespace {

// Takes the stream as a parameter because --help prints this to standard output while refuse
// prints it to standard error. The text is kept by hand: a new option has to be added here, to
// takesValue in main and to the chain of branches below it.
void usage(std::ostream& out) {
    out <<
        R"(usage: tarnwick-testserver --dir DIR [options]

  --dir DIR              working directory: tls/ (the CA in tls/ca.pem), requests.jsonl (one line per
                         request received), url (the base URL once listening)
  --host ADDR            address to listen on (default 127.0.0.1)
  --port N               port (default: a free one)
  --routes FILE          JSON (tools/testservers/console-routes.json plays the console):
                         {"/path": {"status": 200, "body": "...", "bodyFile": "...",
                         "contentType": "application/json", "delayMs": 0,
                         "headers": {"Last-Modified": "Tue, 04 Mar 2025 10:15:00 GMT"}}, ...}
  --geo FILE             JSON: {"203.0.113.9": {"country_code": "CN", "country_name": "China",
                         "region_name": "...", "city": "...", "latitude": 1.5, "longitude": 2.5}, ...}
                         answered on /location.php?ip=<address>&fmt=json (unknown: 404)
  --files PREFIX=DIR     serve the files of DIR under PREFIX, each with a Last-Modified of its file time
                         (the update server: /privacy/mac/=DIR with rules files made by rules-pack)
  --config-out FILE      write an installation configuration that points every base URL at this server
  --tenant ID            tenant identity for --config-out (default demo-tenant)
  --rules-secret TEXT    rules secret for --config-out (8 characters, default tarnwick)
)";
}

// A command line it cannot follow: the mistake first, then how it is used.
int refuse(const std::string& message) {
    std::cerr << "tarnwick-testserver: " << message << "\n";
    usage(std::cerr);
    // Status 2 marks a command line that could not be followed; main returns 1 when the command
    // line was fine but the setup failed.
    return 2;
}

// Gives nullopt when the file cannot be opened. An empty file gives an empty string, so callers
// test the optional and not the text. Binary mode keeps the bytes as they are on disk.
std::optional<std::string> readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns each entry of the JSON object into a Reply and registers it under its path. On false,
// error holds the message, and routes handled before the bad one are already set on the server;
// main then exits before start, so a half-loaded table is not served.
bool loadRoutes(HttpsTestServer& server, const std::filesystem::path& file, std::string& error) {
    auto text = readFile(file);
    if (!text) {
        error = "cannot read " + file.string();
        return false;
    }
    // The last argument switches exceptions off: malformed text comes back as a discarded value,
    // so the test below covers both broken JSON and JSON of the wrong kind.
    auto root = nlohmann::json::parse(*text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        error = file.string() + ": must hold a JSON object of paths";
        return false;
    }
    for (const auto& [path, route] : root.items()) {
        if (!route.is_object()) {
            error = file.string() + ": the route " + path + " must be an object";
            return false;
        }
        Reply reply;
        // value() falls back to its second argument when the key is absent, so a route written as
        // {"/x": {}} answers 200 with an empty body, type application/json and no delay.
        reply.status = route.value("status", 200);
        reply.body = route.value("body", "");
        reply.contentType = route.value("contentType", "application/json");
        reply.delay = std::chrono::milliseconds(route.value("delayMs", 0));
        if (route.contains("headers")) {
            const auto& headers = route["headers"];
            if (!headers.is_object()) {
                error = file.string() + ": the route " + path + ": \"headers\" must be an object of texts";
                return false;
            }
            for (const auto& [name, value] : headers.items()) {
                // Checked first because get<std::string>() throws on a number or a boolean, and
                // here the message can name the route and the header.
                if (!value.is_string()) {
                    error = file.string() + ": the route " + path + ": the header " + name + " must be a text";
                    return false;
                }
                reply.headers.emplace_back(name, value.get<std::string>());
            }
        }
        // Handled after "body", so the file wins when a route gives both.
        if (route.contains("bodyFile")) {
            std::filesystem::path bodyFile = route.value("bodyFile", "");
            // Relative names count from the directory of the routes file, not from the working
            // directory: with /srv/demo/routes.json, "pages/a.json" is read from
            // /srv/demo/pages/a.json.
            if (bodyFile.is_relative()) bodyFile = file.parent_path() / bodyFile;
            auto body = readFile(bodyFile);
            if (!body) {
                error = file.string() + ": the route " + path + ": cannot read " + bodyFile.string();
                return false;
            }
            reply.body = *body;
        }
        server.setReply(path, std::move(reply));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::filesystem::path dir, routes, geo, configOut;
    std::string host = "127.0.0.1", tenant = "demo-tenant", secret = "tarnwick";
    // Port 0 asks for a free port, so the real one is known only after the server has started.
    int port = 0;
    // A list, so --files may be repeated and keeps the order of the command line. The other
    // options hold one value, and the last one given wins.
    std::vector<std::pair<std::string, std::filesystem::path>> files;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        }
        // Apart from the help options, every option takes a value, so the value can be fetched in
        // one place before the branches. The final else below is reached by --files alone; a new
        // option needs its own branch ahead of it.
        const bool takesValue = arg == "--dir" || arg == "--host" || arg == "--port" || arg == "--routes" ||
                                arg == "--geo" || arg == "--config-out" || arg == "--tenant" ||
                                arg == "--rules-secret" || arg == "--files";
        if (!takesValue) return refuse((arg.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + arg);
        if (i + 1 >= argc) return refuse(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--dir") {
            dir = value;
        } else if (arg == "--host") {
            host = value;
        } else if (arg == "--port") {
            int n = -1;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // from_chars stops at the first character that is not part of the number, so the end
            // is compared too: "80a" parses as 80 but is refused. An empty value sets ec, and "-1"
            // and "70000" parse but fall outside the range.
            if (ec != std::errc() || end != value.data() + value.size() || n < 0 || n > 65535)
                return refuse("--port " + value + ": not a port (0-65535)");
            port = n;
        } else if (arg == "--routes") {
            routes = value;
        } else if (arg == "--geo") {
            geo = value;
        } else if (arg == "--config-out") {
            configOut = value;
        } else if (arg == "--tenant") {
            tenant = value;
        } else if (arg == "--rules-secret") {
            secret = value;
        } else {
            // Splits at the first '=', so the directory may itself contain one: "/p/=/srv/a=b"
            // gives the prefix "/p/" and the directory "/srv/a=b".
            auto eq = value.find('=');
            if (eq == std::string::npos) return refuse("--files " + value + ": wants PREFIX=DIR");
            files.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        }
    }
    if (dir.empty()) return refuse("--dir is missing");

    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A new thread inherits the mask of the thread that creates it, which is why this comes before
    // the server exists. A stop signal that arrives during the setup stays pending and ends the
    // sigwait below at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    auto certificate = TestCertificate::create(dir / "tls", &error);
    if (!certificate) {
        std::cerr << "tarnwick-testserver: " << error << "\n";
        return 1;
    }
    HttpsTestServer server(certificate);
    // The record file, the routes, the geo table and the directories are all set before start, so
    // the first request already finds them in place.
    server.setRecordFile(dir / "requests.jsonl");
    if (!routes.empty() && !loadRoutes(server, routes, error)) {
        std::cerr << "tarnwick-testserver: " << error << "\n";
        return 1;
    }
    if (!geo.empty()) {
        auto text = readFile(geo);
        // The table is empty both when the file cannot be read and when its JSON is refused. The
        // message below looks at text to tell the two apart, since error is filled by fromJson,
        // which runs only if there was text.
        auto table = text ? GeoIpTable::fromJson(*text, &error) : std::nullopt;
        if (!table) {
            std::cerr << "tarnwick-testserver: " << geo.string() << ": " << (text ? error : "cannot read") << "\n";
            return 1;
        }
        table->install(server);
    }
    for (const auto& [prefix, directory] : files)
        server.serveDirectory(prefix, directory);

    if (!server.start(host, port)) {
        std::cerr << "tarnwick-testserver: " << server.lastError() << "\n";
        return 1;
    }
    // Written after start has succeeded, because with port 0 the base URL is not settled earlier.
    std::ofstream(dir / "url") << server.baseURL() << "\n";
    if (!configOut.empty()) {
        // ordered_json keeps the keys in the order written here, where plain json would sort them.
        // The CA path is made absolute so that it holds whatever directory the reader of the
        // configuration runs in.
        nlohmann::ordered_json config = {
            {"updateServerURL", server.baseURL()},
            {"consoleURL", server.baseURL()},
            {"geoIpURL", server.baseURL()},
            {"tenantId", tenant},
            {"rulesSecret", secret},
            {"caFile", std::filesystem::absolute(server.caFile()).string()},
        };
        std::ofstream(configOut) << config.dump(2) << "\n";
    }
    // std::endl flushes, so a script reading this through a pipe sees the line now and not after
    // the wait below.
    std::cout << "tarnwick-testserver: listening on " << server.baseURL() << " (CA " << server.caFile().string() << ")"
              << std::endl;

    int received = 0;
    // Blocks the main thread until one of the two signals comes. As no signal handler is involved,
    // the code after it is ordinary code and may stop the server and print.
    sigwait(&stopSignals, &received);
    server.stop();
    std::cout << "tarnwick-testserver: stopped after " << server.requestCount() << " requests" << std::endl;
    return 0;
}
