#pragma once

// A suite file of its own in a fresh temporary folder, for the app's store benchmarks. The suite writer's queue
// is settled before the folder goes, so no write lands in a removed folder.

#include "Tarnwick/common/SuiteWriter.h"
#include "platform/defaults/DefaultsSuite.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace tw::bench {

/// Lets the suite writer make what is queued and delivers its answers on the main thread.
inline void settleWrites() {
    app::SuiteWriter::shared().drain();
    while (!app::SuiteWriter::shared().settled()) QCoreApplication::processEvents();
}

/// Lets the writer make what is queued (not timed), then delivers its answers on the main thread (timed): the main
/// thread's share of a write, without the wait for the disk.
inline void answerWrites(benchmark::State& state) {
    state.PauseTiming();
    app::SuiteWriter::shared().drain();
    state.ResumeTiming();
    while (!app::SuiteWriter::shared().settled()) QCoreApplication::processEvents();
}

struct TempSuite {
    explicit TempSuite(const std::string& prefix) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        dir = ::mkdtemp(tmpl.data());
        suite = platform::DefaultsSuite::openFile(dir / "group.json");
    }
    ~TempSuite() {
        settleWrites();
        std::filesystem::remove_all(dir);
    }
    TempSuite(const TempSuite&) = delete;
    TempSuite& operator=(const TempSuite&) = delete;

    std::filesystem::path dir;
    std::shared_ptr<platform::DefaultsSuite> suite;
};

} // namespace tw::bench
